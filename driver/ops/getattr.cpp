#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include <cerrno>

namespace qmfs::ops {

// Like lookup: an open without the write bit and a close.
void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
    volume& v = vol(req);
    if (ino == FUSE_ROOT_ID) {
        const struct stat st = root_attributes(v);
        fuse_reply_attr(req, &st, attr_timeout);
        return;
    }
    auto path = path_of(v, ino);
    if (!path) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    auto reply = stat_entry(req, v, *path);
    if (!reply)
        return;
    if (!reply->is_folder)
        v.inodes.set_size(ino, reply->size);
    const struct stat st = attributes(v, ino, *reply);
    fuse_reply_attr(req, &st, attr_timeout);
}

} // namespace qmfs::ops
