#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include <algorithm>
#include <cerrno>

namespace qmfs::ops {

// Fewer bytes than asked while the file is known to go on is a failed fetch, never end of file:
// answering it short would let programs copy a truncated file without an error.
void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi)
{
    volume& v = vol(req);
    if (off < 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    const auto length = static_cast<std::uint32_t>(std::min<size_t>(size, max_io));
    const auto offset = static_cast<std::uint64_t>(off);
    auto bytes = v.call(drv::encode(drv::read_request{v.header(drv::request_kind::read, fh_handle(fi->fh)), offset, length}));
    auto reply = bytes ? drv::decode_read_reply(*bytes) : std::nullopt;
    if (!reply || reply->data.size() > length) {
        fuse_reply_err(req, unanswered_errno());
        return;
    }
    const std::size_t n = reply->data.size();
    if (n < length && offset + n < v.inodes.known_size(ino)) {
        fuse_reply_err(req, EIO);
        return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char*>(reply->data.data()), n);
}

} // namespace qmfs::ops
