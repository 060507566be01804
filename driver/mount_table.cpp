/*
 * Reads /proc/self/mountinfo until two reads agree. From each line it returns the third field
 * (major:minor) and the mount point with its octal escapes undone. detach_mounts_under lazily
 * unmounts every mount point strictly below a folder.
 */
#include "driver/mount_table.hpp"

#include <sys/mount.h>

#include <fstream>
#include <sstream>
#include <string_view>

namespace qmfs {

namespace {

// mountinfo escapes blanks and backslashes in paths as \ooo.
std::string unescape_mount_path(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Example: mount\040point becomes "mount point". A backslash not followed by three octal
        // digits is copied as is.
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string digits(s.substr(i + 1, 3));
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// The mount table. A read that races with mounts elsewhere can miss lines, so it is read until
// two reads agree.
std::string mountinfo()
{
    auto read_once = [] {
        std::ifstream in("/proc/self/mountinfo");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    std::string last = read_once();
    // At most six reads are made; if no two consecutive reads agree, the last one is used.
    for (int i = 0; i < 5; ++i) {
        std::string now = read_once();
        if (now == last)
            break;
        last = std::move(now);
    }
    return last;
}

} // namespace

std::vector<std::pair<std::string, std::string>> mounts()
{
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(mountinfo());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        // Lines with fewer than five fields are skipped.
        if (fields >> id >> parent >> dev >> root >> point)
            out.emplace_back(dev, unescape_mount_path(point));
    }
    return out;
}

void detach_mounts_under(const std::filesystem::path& folder)
{
    // The trailing slash excludes the folder itself, and sibling names that share its prefix.
    const std::string prefix = folder.string() + "/";
    for (const auto& [id, point] : mounts())
        if (point.starts_with(prefix))
            ::umount2(point.c_str(), MNT_DETACH);
}

} // namespace qmfs
