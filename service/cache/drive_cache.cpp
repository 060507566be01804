/*
 * Builds the path of a drive's cache file and opens the cache store on it once the folder holding
 * it is private, turning a failure of either step into a cache_open_error that names the file.
 */
#include "service/cache/drive_cache.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool make_private_folder(const std::string& folder)
{
    std::error_code ec;
    std::filesystem::path path(folder);
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    // lstat does not follow links, so a symlink put at the folder's path fails the S_ISDIR test; a
    // folder left by an earlier run is accepted only when it is owned by the effective user.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return false;
    return true;
}

}  // namespace

std::string cache_file_path(std::string_view folder, int connection)
{
    char number[16];
    // Sixteen bytes hold any int in decimal with its sign; folder "/c" with connection 3 gives
    // "/c/cache3".
    std::snprintf(number, sizeof number, "%d", connection);
    std::string path(folder);
    path += "/cache";
    path += number;
    return path;
}

void open_drive_cache(cache_fs& store, icache_fs_callback& callback, const std::string& folder, int connection)
{
    std::string path = cache_file_path(folder, connection);
    if (!make_private_folder(folder) || !store.open(&callback, path))
        throw cache_open_error(path);
}
