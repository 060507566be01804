#include "service/cache/drive_cache.hpp"

#include "service/core/service_log.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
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
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return false;
    return true;
}

}  // namespace

cache_settings drive_cache_settings(const service_settings& settings)
{
    cache_settings s;
    s.initial_blocks = std::clamp<std::uint32_t>(settings.InitialCacheSize, 1, cache_max_blocks);
    s.growth_step = settings.CacheSizeIncrement;
    s.growth_percent = static_cast<std::int32_t>(
        std::min<std::uint32_t>(settings.CacheSizeRelativeIncrement, std::numeric_limits<std::int32_t>::max()));
    s.promotion_distance = settings.ReadBufferSize;
    return s;
}

std::string cache_file_path(std::string_view folder, int connection)
{
    char number[16];
    std::snprintf(number, sizeof number, "%d", connection);
    std::string path(folder);
    path += "/cache";
    path += number;
    return path;
}

void open_drive_cache(cache_fs& store, icache_fs_callback& callback, const std::string& folder, int connection)
{
    std::string path = cache_file_path(folder, connection);
    if (!make_private_folder(folder) || !store.open(&callback, path)) {
        log_event("Error initializing cache subsystem (%s). Not enough free space?\r\n", path.c_str());
        throw cache_open_error(path);
    }
}
