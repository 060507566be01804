#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

namespace qmfs::ops {

// Written data sit in the service's cache; the upload is queued at release (cleanup). Only writes
// gathered here go at a flush or fsync, and their failure is answered there: files are opened
// without flush unless they gather, so a close does not wait for this one.
void flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    fuse_reply_err(req, send_gathered(vol(req), ino, fi->fh));
}

void fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info* fi)
{
    fuse_reply_err(req, send_gathered(vol(req), ino, fi->fh));
}

} // namespace qmfs::ops
