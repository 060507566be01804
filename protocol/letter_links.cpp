/*
 * Maps a drive letter to its link under the drive root and judges a live mount by comparing stat
 * device numbers.
 */
#include "protocol/letter_links.hpp"

#include <string>
#include <sys/stat.h>

namespace volumes {

namespace {

// Only ASCII a-z are raised; any other unit passes unchanged.
char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

} // namespace

std::filesystem::path letter_link(const std::filesystem::path& drive_root, char16_t letter)
{
    return drive_root / std::string(1, static_cast<char>(upper(letter)));
}

bool letter_in_use(const std::filesystem::path& drive_root, char16_t letter)
{
    return live_mount_behind(drive_root, letter_link(drive_root, letter));
}

bool live_mount_behind(const std::filesystem::path& drive_root, const std::filesystem::path& link)
{
    struct stat root_st, target;
    if (::stat(drive_root.c_str(), &root_st) != 0) return false;
    if (::stat(link.c_str(), &target) != 0) return false;
    // A failing stat of either path gives false, and so does a directory on the root's own device,
    // such as a mount point with nothing mounted.
    return S_ISDIR(target.st_mode) && target.st_dev != root_st.st_dev;
}

} // namespace volumes
