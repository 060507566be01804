#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include <cerrno>
#include <chrono>

namespace qmfs::ops {

// An option word of exactly "directory only" with create-new makes a folder. It takes the mode the
// program asked for (the kernel has applied its umask).
void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode)
{
    volume& v = vol(req);
    auto path = writable_child(req, v, parent, name);
    if (!path)
        return;
    v.folders.may_exist(parent, name, std::chrono::steady_clock::now());
    auto r = open_entry(v, *path, {drv::open_directory_only, 0, drv::disposition::create_new});
    if (auto* e = std::get_if<int>(&r)) {
        fuse_reply_err(req, *e);
        return;
    }
    auto reply = std::get<drv::create_reply>(r);
    reply.is_folder = 1;
    release_entry(v, reply.handle, false, true);
    const fuse_ino_t ino = v.inodes.lookup(*path, true, 0);
    v.inodes.set_subfolders(ino, 0);
    v.inodes.subfolder_added(*path);
    remember_times(v, ino, reply);
    v.inodes.entry_made(*path, reply.mtime);
    entry_changed_in_folder(v, *path);
    made_with_mode(v, *path, reply, mode);
    // Empty as made; known only while no one else has reached it before it is recorded as such.
    v.folders.made(ino, attr_deadline());
    if (v.inodes.lookups(ino) != 1)
        v.folders.drop(ino);
    const fuse_entry_param e = entry_of(v, ino, reply);
    fuse_reply_entry(req, &e);
}

} // namespace qmfs::ops
