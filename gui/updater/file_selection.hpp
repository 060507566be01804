#pragma once
// Which files of the update list the updater downloads: listed files older than the server's, and
// the files related to them. Only files that the signed list gives a digest for are ever
// considered, so nothing unchecked is downloaded.

#include "gui/updater/version.hpp"
#include "update/update_ini.hpp"

#include <functional>
#include <string>
#include <vector>

namespace updater {

struct update_selection {
    std::vector<std::string> files; // in download order
    bool restart_service = false;   // a selected (not merely related) file has SERVICE=1
};

// Throws CUpdaterException; a file it cannot read the version of is to be updated.
using installed_version_reader = std::function<four_part_version(const std::string& name)>;

// Chooses the files to download. `checked` holds the names the signed list gives a digest for;
// other names are not considered. VERSION texts that do not parse abort with "Error parsing
// version value".
update_selection SelectFiles(const update::update_ini& ini, const std::function<bool(const std::string&)>& checked,
                             const installed_version_reader& installed_version);

} // namespace updater
