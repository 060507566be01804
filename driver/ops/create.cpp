#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>

namespace qmfs::ops {

// A file made here takes the mode the program asked for (the kernel has applied its umask).
void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi)
{
    volume& v = vol(req);
    auto path = writable_child(req, v, parent, name);
    if (!path)
        return;
    v.folders.may_exist(parent, name, std::chrono::steady_clock::now());
    const bool exclusive = fi->flags & O_EXCL;
    auto r = open_entry(v, *path, {drv::open_file_only, drv::access_write,
        exclusive ? drv::disposition::create_new : drv::disposition::open_or_create});
    if (auto* e = std::get_if<int>(&r)) {
        fuse_reply_err(req, *e == EEXIST && !exclusive ? EIO : *e);
        return;
    }
    auto reply = std::get<drv::create_reply>(r);
    // The file was there after all: the service opens without truncating.
    if ((fi->flags & O_TRUNC) && reply.information != static_cast<std::uint32_t>(drv::open_information::created)
        && reply.size != 0) {
        drv::set_info_request q{v.header(drv::request_kind::set_info, reply.handle), drv::set_info_size};
        auto bytes = v.call(drv::encode(q));
        auto sr = bytes ? drv::decode_set_info_reply(*bytes) : std::nullopt;
        if (!sr || sr->result == 0) {
            release_entry(v, reply.handle, true, true);
            fuse_reply_err(req, unanswered_errno());
            return;
        }
        reply.size = 0;
    }
    const bool made = reply.information == static_cast<std::uint32_t>(drv::open_information::created);
    if (made) {
        v.inodes.entry_made(*path, reply.mtime);
        entry_changed_in_folder(v, *path);
        made_with_mode(v, *path, reply, mode);
    } else if (fi->flags & O_TRUNC) {
        written_here(v, *path);
    }
    const fuse_ino_t ino = v.inodes.lookup(*path, false, reply.size);
    // The program sets the new file's times, owner and mode next: they are answered from this reply.
    remember_times(v, ino, reply);
    v.file_opened(reply.handle, ino);
    v.inodes.writer_opened(ino);
    fi->fh = file_fh(reply.handle, true);
    fi->direct_io = write_only(fi->flags);
    // A new file nobody else has open yet counts its writes, and gathers them while that pays (see
    // gathered_writes); its close then flushes them and answers their failure.
    const bool counted = made && fi->direct_io;
    const bool gathers = counted && v.gathered.worth_gathering();
    if (counted)
        v.gathered.start(fi->fh, ino, gathers);
    fi->noflush = gathers ? 0 : 1;
    const fuse_entry_param e = entry_of(v, ino, reply);
    if (fuse_reply_create(req, &e, fi) != 0) {
        v.gathered.end(fi->fh);
        v.file_closed(reply.handle);
        v.inodes.writer_closed(ino);
        release_entry(v, reply.handle, true, true);
    }
}

} // namespace qmfs::ops
