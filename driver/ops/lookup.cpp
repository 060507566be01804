#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include <cerrno>
#include <chrono>

namespace qmfs::ops {

// Open (never for writing: that would cancel a queued upload of the file), take the attributes,
// close. A name this driver knows is not there, or whose entry the service showed within the
// attribute time-out, is answered at once.
void lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    volume& v = vol(req);
    int err = 0;
    auto path = child_path(v, parent, name, err);
    if (!path) {
        fuse_reply_err(req, err);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (v.folders.surely_absent(parent, name, now)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (auto known = v.inodes.lookup_seen(*path, now)) {
        const auto& [ino, seen] = *known;
        drv::create_reply r;
        r.is_folder = seen.is_folder;
        r.size = seen.size;
        r.mtime = seen.times.modified;
        r.atime = seen.times.accessed;
        fuse_entry_param e = entry_of(v, ino, r);
        // The kernel keeps them no longer than the service's answer stands.
        e.attr_timeout = e.entry_timeout = std::chrono::duration<double>(seen.until - now).count();
        if (fuse_reply_entry(req, &e) != 0)
            v.inodes.forget(ino, 1);
        return;
    }
    auto reply = stat_entry(req, v, *path);
    if (!reply)
        return;
    const fuse_ino_t ino = v.inodes.lookup(*path, reply->is_folder, reply->size);
    remember_times(v, ino, *reply);
    // Writes here the service's answer does not show yet count.
    if (!reply->is_folder)
        reply->size = v.inodes.known_size(ino);
    const fuse_entry_param e = entry_of(v, ino, *reply);
    fuse_reply_entry(req, &e);
}

} // namespace qmfs::ops
