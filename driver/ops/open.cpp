#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include <cerrno>
#include <fcntl.h>

namespace qmfs::ops {

// Opening for writing carries the write bit, so the file's queued upload waits for this handle's
// cleanup instead.
void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    volume& v = vol(req);
    const bool write = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (write && v.write_protected) {
        fuse_reply_err(req, EROFS);
        return;
    }
    auto path = path_of(v, ino);
    if (!path) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // The service has every write of the file before another handle reaches it.
    send_gathered_of(v, ino);
    auto r = open_entry(v, *path, {drv::open_file_only, write ? drv::access_write : 0u, drv::disposition::open});
    if (auto* e = std::get_if<int>(&r)) {
        fuse_reply_err(req, *e);
        return;
    }
    const auto& reply = std::get<drv::create_reply>(r);
    remember_times(v, ino, reply);
    v.file_opened(reply.handle, ino);
    if (write)
        v.inodes.writer_opened(ino);
    fi->fh = file_fh(reply.handle, write);
    fi->direct_io = write_only(fi->flags);
    fi->noflush = 1;
    // Pages the kernel holds from an earlier open serve this one while the file is unchanged;
    // otherwise the kernel drops them at this open.
    fi->keep_cache = v.inodes.keep_cache(ino, reply.size, reply.mtime) ? 1 : 0;
    if (fuse_reply_open(req, fi) != 0) {
        // The caller went away (interrupted): give the handle back.
        v.file_closed(reply.handle);
        if (write)
            v.inodes.writer_closed(ino);
        release_entry(v, reply.handle, write, true);
    }
}

} // namespace qmfs::ops
