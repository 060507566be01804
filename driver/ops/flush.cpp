#include "driver/ops/operations.hpp"

namespace qmfs::ops {

// Written data sit in the service's cache; the upload is queued at release (cleanup). Neither
// flush nor fsync has a request of its own, and files are opened without flush, so a close does not
// wait for this one.
void flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

} // namespace qmfs::ops
