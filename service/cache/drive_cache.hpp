#pragma once

#include "service/cache/cache_fs.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

// Raised when a drive's cache file cannot be made; what() is "cache_fs", path() names the file.
class cache_open_error : public std::runtime_error {
public:
    explicit cache_open_error(std::string path) : std::runtime_error("cache_fs"), path_(std::move(path)) {}
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// "<folder>/cache<connection>".
std::string cache_file_path(std::string_view folder, int connection);

// Makes the cache folder private (0700, ours, not a symlink) and opens the store on the drive's cache
// file in it; throws cache_open_error when either cannot be done (the caller logs it).
void open_drive_cache(cache_fs& store, icache_fs_callback& callback, const std::string& folder, int connection);
