/*
 * Opens a folder for listing: the service opens the path as a folder only, and its handle is kept
 * in an open_dir whose key goes to the kernel in fi->fh.
 */
#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include <cerrno>

namespace qmfs::ops {

void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    volume& v = vol(req);
    auto path = ino == FUSE_ROOT_ID ? std::optional<std::string>("") : path_of(v, ino);
    if (!path) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    auto r = open_entry(v, *path, {drv::open_directory_only, 0, drv::disposition::open});
    if (auto* e = std::get_if<int>(&r)) {
        fuse_reply_err(req, *e);
        return;
    }
    auto dir = std::make_shared<open_dir>();
    dir->handle = std::get<drv::create_reply>(r).handle;
    fi->fh = v.add_dir(std::move(dir));
    // A caller that went away never gets the key, so the entry is taken back and its handle
    // released.
    if (fuse_reply_open(req, fi) != 0) {
        auto d = v.take_dir(fi->fh);
        release_entry(v, d->handle, false, true);
    }
}

} // namespace qmfs::ops
