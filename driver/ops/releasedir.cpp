/*
 * Ends a listing: takes the folder's open_dir from the volume and releases its service handle.
 */
#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

namespace qmfs::ops {

void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    volume& v = vol(req);
    if (auto d = v.take_dir(fi->fh)) {
        release_entry(v, d->handle, false, true);
    }
    fuse_reply_err(req, 0);
}

} // namespace qmfs::ops
