#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>

namespace qmfs::ops {

namespace {

// Set size (set information, class 4) on an open handle; false when the service refused it.
bool set_size(volume& v, std::uint32_t handle, std::uint64_t size)
{
    drv::set_info_request q{v.header(drv::request_kind::set_info, handle), drv::set_info_size};
    q.new_size = size;
    auto bytes = v.call(drv::encode(q));
    if (!bytes)
        return false;
    auto r = drv::decode_set_info_reply(*bytes);
    return r && r->result != 0;
}

// The times and mode bits the request sets; empty fields stay.
kept_attributes::change requested_change(const struct stat* attr, int to_set, const struct timespec& now)
{
    kept_attributes::change c;
    if (to_set & FUSE_SET_ATTR_MODE)
        c.mode = attr->st_mode & 07777;
    // A truncation comes with "modified now": the service marks that itself, as it does a write.
    const bool truncation = to_set & FUSE_SET_ATTR_SIZE;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
        if (!truncation)
            c.mtime = now;
    } else if (to_set & FUSE_SET_ATTR_MTIME) {
        c.mtime = attr->st_mtim;
    }
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) {
        if (!truncation)
            c.atime = now;
    } else if (to_set & FUSE_SET_ATTR_ATIME) {
        c.atime = attr->st_atim;
    }
    return c;
}

} // namespace

// Only the size reaches the service. Times and mode bits have no place in it: this driver keeps
// them on the entry (kept_attributes). A change of owner is refused.
void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi)
{
    volume& v = vol(req);
    if (v.write_protected) {
        fuse_reply_err(req, EROFS);
        return;
    }
    if (((to_set & FUSE_SET_ATTR_UID) && attr->st_uid != v.uid())
        || ((to_set & FUSE_SET_ATTR_GID) && attr->st_gid != v.gid())) {
        fuse_reply_err(req, EPERM);
        return;
    }
    // A file unlinked while open is still truncated through its handle for writing.
    const bool own_handle = fi != nullptr && fh_write(fi->fh);
    auto path = ino == FUSE_ROOT_ID ? std::optional<std::string>("") : path_of(v, ino);
    if (!path && !(own_handle && (to_set & FUSE_SET_ATTR_SIZE))) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (to_set & FUSE_SET_ATTR_SIZE) {
        if (attr->st_size < 0) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        const auto size = static_cast<std::uint64_t>(attr->st_size);
        if (size > max_file_bytes) {
            fuse_reply_err(req, EFBIG);
            return;
        }
        // Writes gathered before the truncation (or the size a copy sets first) reach the service
        // before it, and later ones go as they come.
        v.gathered.stop(ino);
        send_gathered_of(v, ino);
        bool ok;
        if (own_handle) {
            ok = set_size(v, fh_handle(fi->fh), size);
        } else {
            // No handle for writing: open one so that its cleanup queues the upload.
            auto r = open_entry(v, *path, {drv::open_file_only, drv::access_write, drv::disposition::open});
            if (auto* e = std::get_if<int>(&r)) {
                fuse_reply_err(req, *e);
                return;
            }
            const std::uint32_t handle = std::get<drv::create_reply>(r).handle;
            ok = set_size(v, handle, size);
            cleanup_entry(v, handle, true, true);
            close_entry(v, handle);
        }
        if (!ok) {
            fuse_reply_err(req, unanswered_errno());
            return;
        }
        v.inodes.set_size(ino, size);
        v.inodes.forget_cached_pages(ino);
        if (path)
            written_here(v, *path);
    }
    auto shown = current_entry(req, v, ino);
    if (!shown)
        return;
    // One moment for a time set to "now" and for the change time it makes.
    const struct timespec now = wall_clock();
    const kept_attributes::change c = requested_change(attr, to_set, now);
    // An open file that lost its path keeps nothing: no later stat could find it by path.
    if (shown->path && (c.mode || c.mtime || c.atime))
        v.kept.set(*shown->path, service_view_of(shown->reply), c, now, std::chrono::steady_clock::now());
    reply_attributes(req, v, ino, *shown);
}

} // namespace qmfs::ops
