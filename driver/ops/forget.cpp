/*
 * Lowers the lookup counts of inodes the kernel has dropped, one or a batch at a time. Each call
 * ends with fuse_reply_none.
 */
#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

namespace qmfs::ops {

void forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
    vol(req).inodes.forget(ino, nlookup);
    fuse_reply_none(req);
}

void forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets)
{
    volume& v = vol(req);
    for (size_t i = 0; i < count; ++i)
        v.inodes.forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

} // namespace qmfs::ops
