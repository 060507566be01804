/*
 * Picks the update files to download in two passes. The first pass takes each checked file that
 * has no REL and no TIME and whose installed version is older than the server's VERSION; SERVICE=1
 * on any of these asks for a service restart. The second pass appends every checked file whose REL
 * names a chosen file, after it. Files with a TIME but no REL are never chosen.
 */
#include "gui/updater/file_selection.hpp"

#include "gui/updater/updater_exception.hpp"

#include <algorithm>
#include <map>

namespace updater {

update_selection SelectFiles(const update::update_ini& ini, const std::function<bool(const std::string&)>& checked,
                             const installed_version_reader& installed_version)
{
    update_selection out;
    std::multimap<std::string, std::string> related; // REL value -> file, exact text order
    for (const std::string& name : ini.Files()) {
        if (!checked(name)) continue;
        const std::string service = ini.Value(name, "SERVICE");
        const std::string time = ini.Value(name, "TIME");
        const std::string rel = ini.Value(name, "REL");
        // A file with a REL is only ever chosen through the file it names, never on its own
        // version.
        if (!rel.empty()) {
            related.emplace(rel, name);
        } else if (time.empty()) {
            const four_part_version server = ParseVersion(ini.Value(name, "VERSION"));
            bool selected;
            try {
                selected = VersionLess(installed_version(name), server);
            } catch (const CUpdaterException&) {
                selected = true; // an unreadable installed version is replaced
            }
            if (selected) {
                out.files.push_back(name);
                if (service == "1") out.restart_service = true;
            }
        }
    }
    // With nothing selected, no related file can be added.
    if (out.files.empty()) return out;
    // Walks entries appended during the walk too; a file already listed is not added again.
    for (std::size_t i = 0; i < out.files.size(); ++i) {
        const auto [first, last] = related.equal_range(out.files[i]);
        for (auto it = first; it != last; ++it)
            if (std::find(out.files.begin(), out.files.end(), it->second) == out.files.end())
                out.files.push_back(it->second);
    }
    return out;
}

} // namespace updater
