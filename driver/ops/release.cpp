#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

namespace qmfs::ops {

// Cleanup with the write side queues the upload of a changed file; then close.
void release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    volume& v = vol(req);
    const std::uint32_t handle = fh_handle(fi->fh);
    v.file_closed(handle);
    release_entry(v, handle, fh_write(fi->fh), true);
    fuse_reply_err(req, 0);
}

} // namespace qmfs::ops
