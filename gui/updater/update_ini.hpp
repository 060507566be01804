#pragma once
// The update list "update.ini" as the updater reads it: which listed files are older than the
// server's, and the files related to them. Only files that the signed list gives a digest for are
// ever considered, so nothing unchecked is downloaded.

#include "gui/updater/version.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

inline constexpr std::size_t profile_value_chars = 63; // values are read into 64 characters

// Initialisation-file reading: sections and keys compare without regard to ASCII case, a repeated
// section continues the first and the first of duplicate keys wins (as the swapper reads the list), lines starting with ';' are comments, values are trimmed.
class update_ini {
public:
    explicit update_ini(std::string_view text);
    // The value, cut to `max_chars`; empty when absent.
    std::string Value(std::string_view section, std::string_view key, std::size_t max_chars = profile_value_chars) const;
    // Keys "1", "2", ... of section "FILES" up to the first absent or empty one.
    std::vector<std::string> Files() const;

private:
    struct section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    std::vector<section> sections_;
};

struct update_selection {
    std::vector<std::string> files; // in download order
    bool restart_service = false;   // a selected (not merely related) file has SERVICE=1
};

// Throws CUpdaterException; a file it cannot read the version of is to be updated.
using installed_version_reader = std::function<four_part_version(const std::string& name)>;

// Chooses the files to download. `checked` holds the names the signed list gives a digest for;
// other names are not considered. VERSION texts that do not parse abort with "Error parsing
// version value".
update_selection SelectFiles(const update_ini& ini, const std::function<bool(const std::string&)>& checked,
                             const installed_version_reader& installed_version);

} // namespace updater
