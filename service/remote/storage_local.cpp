/*
 * Deletes a folder tree with nftw, children before their folder. Relative paths, the root and
 * anything that is not a real folder are refused before the walk starts.
 */
#include "service/remote/storage_local.hpp"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace storage {

namespace {

constexpr int open_folders = 16;

int delete_one(const char* path, const struct stat*, int type, struct FTW*) {
    // FTW_PHYS reports links as links: they are removed, never followed.
    const int rc = type == FTW_DP ? ::rmdir(path) : ::unlink(path);
    // A nonzero return stops nftw at the first failure, leaving the rest in place.
    return rc == 0 ? 0 : -1;
}

}  // namespace

bool delete_folder_tree(const std::filesystem::path& folder) {
    struct stat st {};
    if (!folder.is_absolute() || folder == folder.root_path() || ::lstat(folder.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return false;
    return ::nftw(folder.c_str(), delete_one, open_folders, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0;
}

}  // namespace storage
