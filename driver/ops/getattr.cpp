#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include <cerrno>
#include <chrono>

namespace qmfs::ops {

// Like lookup: an open without the write bit and a close. What the service gave within the
// attribute time-out is answered here: the kernel asks for a folder again after every entry made in
// it, and for a file with every time, owner and mode a program sets (an unpacked archive sets all
// three on every file it makes).
std::optional<shown_entry> current_entry(fuse_req_t req, volume& v, fuse_ino_t ino)
{
    shown_entry shown;
    if (ino == FUSE_ROOT_ID) {
        shown.path = "";
        shown.reply.is_folder = 1;
        return shown;
    }
    auto path = path_of(v, ino);
    if (!path) {
        // Unlinked or replaced by a rename while still open: fstat comes without a handle, and the
        // kernel asks before reads too, so the open file answers from what this driver knows.
        if (!v.is_open(ino)) {
            fuse_reply_err(req, ENOENT);
            return std::nullopt;
        }
        shown.reply.size = v.inodes.known_size(ino);
        const auto times = v.inodes.times(ino);
        shown.reply.mtime = times.modified;
        shown.reply.atime = times.accessed;
        return shown;
    }
    shown.path = *path;
    const auto now = std::chrono::steady_clock::now();
    if (auto known = v.inodes.seen(ino, now)) {
        shown.reply.is_folder = known->is_folder;
        shown.reply.size = known->size;
        shown.reply.mtime = known->times.modified;
        shown.reply.atime = known->times.accessed;
        // The kernel keeps them no longer than the service's answer stands.
        shown.timeout = std::chrono::duration<double>(known->until - now).count();
        return shown;
    }
    auto reply = stat_entry(req, v, *path);
    if (!reply)
        return std::nullopt;
    remember_times(v, ino, *reply);
    shown.reply = *reply;
    // What was written here and not yet reached the service's answer counts.
    if (!reply->is_folder)
        shown.reply.size = v.inodes.known_size(ino);
    return shown;
}

void reply_attributes(fuse_req_t req, volume& v, fuse_ino_t ino, const shown_entry& shown)
{
    struct stat st = attributes(v, ino, shown.reply);
    if (!shown.path)
        st.st_nlink = 0;
    fuse_reply_attr(req, &st, shown.timeout);
}

void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
    volume& v = vol(req);
    if (auto shown = current_entry(req, v, ino))
        reply_attributes(req, v, ino, *shown);
}

} // namespace qmfs::ops
