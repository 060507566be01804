#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include <cerrno>

namespace qmfs::ops {

// Written data sit in the service's cache; the upload is queued at release (cleanup). Only writes
// gathered here go at a flush or fsync, and their failure is answered there: files are opened
// without flush unless they gather, so a close does not wait for this one.
void flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    fuse_reply_err(req, send_gathered(vol(req), ino, fi->fh));
}

// An fsync also has the service put the file's changed data and their journal on its disk: a
// service that dies then delivers them when it starts again, or keeps them for the owner.
void fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info* fi)
{
    volume& v = vol(req);
    const std::uint32_t handle = fh_handle(fi->fh);
    int err = send_gathered(v, ino, fi->fh);
    if (err == 0) {
        drv::set_info_request q{v.header(drv::request_kind::set_info, handle), drv::set_info_flush};
        auto bytes = v.call(drv::encode(q));
        auto r = bytes ? drv::decode_set_info_reply(*bytes) : std::nullopt;
        if (!r || r->result == 0)
            err = EIO;
    }
    fuse_reply_err(req, err);
}

} // namespace qmfs::ops
