#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <vector>

namespace qmfs::ops {

namespace {

// Smaller reads come with their data: copying them costs less than a splice and a release.
constexpr std::uint32_t min_mapped = 128 * 1024;
// A mapped reply is used only this soon after its request went: the service keeps the blocks for
// longer (ten seconds) before it takes them back from a driver that never released them.
constexpr auto mapped_use_bound = std::chrono::seconds(4);

// Answers the kernel from the cache file at the reply's extents. False (nothing answered) when the
// reply cannot be used; the pin goes back either way.
bool answer_mapped(fuse_req_t req, volume& v, const channel_reply& bytes, const drv::mapped_read_reply& m,
                   const cache_file_reads::held& held, std::uint32_t length, std::uint64_t offset, fuse_ino_t ino,
                   std::chrono::steady_clock::time_point sent)
{
    std::shared_ptr<platform::unique_fd> fd;
    if (bytes.descriptor()) {
        fd = bytes.descriptor();
        v.cache_reads.keep(m.store, fd);
    } else if (held.store == m.store) {
        fd = held.fd;
    }
    const bool usable = fd && *fd && m.length <= length && !m.extents.empty() &&
                        std::chrono::steady_clock::now() - sent < mapped_use_bound;
    if (!usable) {
        v.cache_reads.answered(m.pin);
        return false;
    }
    if (m.length < length && offset + m.length < v.inodes.known_size(ino)) {
        v.cache_reads.answered(m.pin);
        fuse_reply_err(req, EIO);
        return true;
    }
    std::vector<std::byte> room(sizeof(fuse_bufvec) + m.extents.size() * sizeof(fuse_buf));
    auto* vec = new (room.data()) fuse_bufvec{};
    vec->count = m.extents.size();
    for (std::size_t i = 0; i < m.extents.size(); ++i) {
        fuse_buf& b = vec->buf[i];
        b = fuse_buf{};
        b.size = m.extents[i].length;
        b.flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
        b.fd = fd->get();
        b.pos = static_cast<off_t>(m.extents[i].offset);
    }
    fuse_reply_data(req, vec, static_cast<fuse_buf_copy_flags>(0));
    v.cache_reads.answered(m.pin);
    return true;
}

} // namespace

// Fewer bytes than asked while the file is known to go on is a failed fetch, never end of file:
// answering it short would let programs copy a truncated file without an error.
void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi)
{
    volume& v = vol(req);
    if (off < 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    // A reader of a file still written through another handle reads what was written so far.
    send_gathered_of(v, ino);
    const auto length = static_cast<std::uint32_t>(std::min<size_t>(size, max_read_io));
    const auto offset = static_cast<std::uint64_t>(off);
    drv::read_request q{v.header(drv::request_kind::read, fh_handle(fi->fh)), offset, length};
    // A large read takes its bytes from the cache file where the service can name them there.
    const cache_file_reads::held held = length >= min_mapped ? v.cache_reads.current() : cache_file_reads::held{};
    q.mapped = length >= min_mapped;
    q.store = held.store;
    const auto sent = std::chrono::steady_clock::now();
    auto bytes = v.call(drv::encode(q));
    if (bytes && q.mapped)
        if (const auto m = drv::decode_mapped_read_reply(*bytes)) {
            if (answer_mapped(req, v, bytes, *m, held, length, offset, ino, sent))
                return;
            // Not usable: the data come in the reply after all.
            q.mapped = false;
            bytes = v.call(drv::encode(q));
        }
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
