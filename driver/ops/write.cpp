#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"
#include "driver/writer_rights.hpp"

#include <cerrno>
#include <mutex>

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
    const std::uint32_t handle = fh_handle(fi->fh);
    const std::uint64_t open = fi->fh;
    std::unique_lock<std::mutex> in_order;
    if (auto order = v.gathered.order_of(open)) {
        in_order = std::unique_lock(*order);
        v.gathered.count_write(open);
        // Gathered bytes sent for another call that failed fail this write.
        if (const int failed = v.gathered.take_failure(open); failed != 0) {
            fuse_reply_err(req, failed);
            return;
        }
    }
    // A write that does not follow what was gathered (or would pass its bound) sends that first,
    // and a failure of it is this write's; then it starts a run of its own if it fits one.
    int err = 0;
    bool gathered = in_order && v.gathered.add(open, offset, data);
    if (in_order && !gathered) {
        err = send_gathered_locked(v, ino, open);
        gathered = err == 0 && v.gathered.add(open, offset, data);
    }
    if (gathered)
        v.inodes.set_unsent_end(ino, offset + size);
    else if (err == 0)
        err = write_to_service(v, handle, offset, data);
    if (err != 0) {
        fuse_reply_err(req, err);
        return;
    }
    in_order = {};
    v.inodes.grow_to(ino, offset + size);
    v.inodes.forget_cached_pages(ino);
    if (auto path = path_of(v, ino)) {
        written_here(v, *path);
        // The kernel drops set-id bits itself only for writes through its page cache; a write-only
        // handle's writes come straight here.
        const fuse_ctx* who = fuse_req_ctx(req);
        if (v.kept.has_set_ids(*path) && !keeps_set_ids_on_write(who->pid, who->uid))
            v.kept.drop_set_ids(*path, wall_clock());
    }
    fuse_reply_write(req, size);
}

} // namespace qmfs::ops
