#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include <cerrno>
#include <chrono>

namespace qmfs::ops {

// Open (never for writing: that would cancel a queued upload of the file), take the attributes,
// close. A name this driver knows is not there is answered at once.
void lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    volume& v = vol(req);
    int err = 0;
    auto path = child_path(v, parent, name, err);
    if (!path) {
        fuse_reply_err(req, err);
        return;
    }
    if (v.folders.surely_absent(parent, name, std::chrono::steady_clock::now())) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    auto reply = stat_entry(req, v, *path);
    if (!reply)
        return;
    const fuse_ino_t ino = v.inodes.lookup(*path, reply->is_folder, reply->size);
    if (reply->is_folder)
        remember_times(v, ino, *reply);
    const fuse_entry_param e = entry_of(v, ino, *reply);
    fuse_reply_entry(req, &e);
}

} // namespace qmfs::ops
