#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include <cerrno>
#include <chrono>

namespace qmfs::ops {

// Like lookup: an open without the write bit and a close. A folder's times the service gave within
// the attribute time-out are answered here: the kernel asks again after every entry made in it.
void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
    volume& v = vol(req);
    if (ino == FUSE_ROOT_ID) {
        const struct stat st = root_attributes(v);
        fuse_reply_attr(req, &st, attr_timeout);
        return;
    }
    auto path = path_of(v, ino);
    if (!path) {
        // Unlinked or replaced by a rename while still open: fstat comes without a handle, and the
        // kernel asks before reads too, so the open file answers from what this driver knows.
        if (!v.is_open(ino)) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        drv::create_reply known;
        known.size = v.inodes.known_size(ino);
        const auto times = v.inodes.times(ino);
        known.mtime = times.modified;
        known.atime = times.accessed;
        struct stat st = attributes(v, ino, known);
        st.st_nlink = 0;
        fuse_reply_attr(req, &st, attr_timeout);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (auto known = v.inodes.folder_times(ino, now)) {
        drv::create_reply r;
        r.is_folder = 1;
        r.mtime = known->times.modified;
        r.atime = known->times.accessed;
        const struct stat st = attributes(v, ino, r);
        // The kernel keeps them no longer than the service's answer stands.
        fuse_reply_attr(req, &st, std::chrono::duration<double>(known->until - now).count());
        return;
    }
    auto reply = stat_entry(req, v, *path);
    if (!reply)
        return;
    remember_times(v, ino, *reply);
    const struct stat st = attributes(v, ino, *reply);
    fuse_reply_attr(req, &st, attr_timeout);
}

} // namespace qmfs::ops
