#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include <cstdio>
#include <cstring>

namespace qmfs::ops {

// Cleanup with the write side queues the upload of a changed file; then close. Writes still
// gathered (a release without a flush before it) go first.
void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    volume& v = vol(req);
    const std::uint32_t handle = fh_handle(fi->fh);
    if (v.gathered.gathers(fi->fh)) {
        if (const int err = send_gathered(v, ino, fi->fh); err != 0)
            std::fprintf(stderr, "qmfs: writes of handle %u lost at release: %s\n", handle, std::strerror(err));
        v.gathered.end(fi->fh);
    }
    v.file_closed(handle);
    if (fh_write(fi->fh))
        v.inodes.writer_closed(ino);
    release_entry(v, handle, fh_write(fi->fh), true);
    fuse_reply_err(req, 0);
}

} // namespace qmfs::ops
