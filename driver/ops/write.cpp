#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include <cerrno>

namespace qmfs::ops {

// The service takes all of a write or none of it.
void write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi)
{
    volume& v = vol(req);
    if (v.write_protected) {
        fuse_reply_err(req, EROFS);
        return;
    }
    if (off < 0 || size > max_io) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    if (size == 0) {
        fuse_reply_write(req, 0);
        return;
    }
    if (static_cast<std::uint64_t>(off) + size > max_file_bytes) {
        fuse_reply_err(req, EFBIG);
        return;
    }
    const drv::byte_span data(reinterpret_cast<const std::uint8_t*>(buf), size);
    const auto offset = static_cast<std::uint64_t>(off);
    auto bytes = v.call(drv::encode_head(drv::write_request{v.header(drv::request_kind::write, fh_handle(fi->fh)), offset, data}), data);
    auto reply = bytes ? drv::decode_result_reply(*bytes) : std::nullopt;
    if (!reply || reply->result != size) {
        fuse_reply_err(req, unanswered_errno());
        return;
    }
    v.inodes.grow_to(ino, offset + size);
    v.inodes.forget_cached_pages(ino);
    if (auto path = path_of(v, ino))
        written_here(v, *path);
    fuse_reply_write(req, size);
}

} // namespace qmfs::ops
