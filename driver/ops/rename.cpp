#include "driver/ops/common.hpp"
#include "driver/ops/operations.hpp"

#include "driver/names.hpp"

#include <cerrno>
#include <chrono>
#include <linux/fs.h>

namespace qmfs::ops {

namespace {

// What a local disk does with an existing target: a file replaces a file (the service does that in
// the rename), a folder replaces an empty folder (deleted here first, on the server too), a file
// never replaces a folder (EISDIR), a folder never a file (ENOTDIR) nor a folder with entries
// (ENOTEMPTY). 0 when the rename may go ahead.
int clear_target(volume& v, const std::string& to, bool source_is_folder)
{
    auto t = open_entry(v, to, {0, 0, drv::disposition::open, true});
    if (std::holds_alternative<int>(t))
        return 0;
    const auto target = std::get<drv::create_reply>(t);
    close_entry(v, target.handle);
    if (!target.is_folder)
        return source_is_folder ? ENOTDIR : 0;
    if (!source_is_folder)
        return EISDIR;
    return delete_entry(v, to, true);
}

} // namespace

// Open the source and the target folder, rename by folder handle and bare name (set information,
// class 7), close both. An existing target is first dealt with as a local disk would.
void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
    unsigned int flags)
{
    volume& v = vol(req);
    if (v.write_protected) {
        fuse_reply_err(req, EROFS);
        return;
    }
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    int err = 0;
    auto from = child_path(v, parent, name, err);
    auto to = from ? child_path(v, newparent, newname, err) : std::nullopt;
    auto target_dir = to ? path_of(v, newparent) : std::nullopt;
    auto wide_name = wire_name(newname);
    if (!from || !to || !target_dir || !wide_name) {
        fuse_reply_err(req, err ? err : ENOENT);
        return;
    }
    v.folders.may_exist(newparent, newname, std::chrono::steady_clock::now());
    auto src = open_entry(v, *from, {0, 0, drv::disposition::open, true});
    if (auto* e = std::get_if<int>(&src)) {
        fuse_reply_err(req, *e);
        return;
    }
    const std::uint32_t source = std::get<drv::create_reply>(src).handle;
    const bool source_is_folder = std::get<drv::create_reply>(src).is_folder != 0;
    if (!(flags & RENAME_NOREPLACE) && *to != *from) {
        if (const int e = clear_target(v, *to, source_is_folder)) {
            release_entry(v, source, false, true);
            fuse_reply_err(req, e);
            return;
        }
    }
    auto dst = open_entry(v, *target_dir, {drv::open_directory_only, 0, drv::disposition::open, true});
    if (auto* e = std::get_if<int>(&dst)) {
        release_entry(v, source, false, true);
        fuse_reply_err(req, *e);
        return;
    }
    const std::uint32_t folder = std::get<drv::create_reply>(dst).handle;

    drv::set_info_request q{v.header(drv::request_kind::set_info, source), drv::set_info_rename};
    q.replace = (flags & RENAME_NOREPLACE) ? 0 : 1;
    q.target_drive = static_cast<std::uint8_t>(v.index());
    q.target_folder = folder;
    q.new_name = *wide_name;
    auto bytes = v.call(drv::encode(q));
    bool answered = false;
    drv::set_info_reply reply;
    if (bytes)
        if (auto r = drv::decode_set_info_reply(*bytes)) {
            answered = true;
            reply = *r;
        }

    release_entry(v, folder, false, true);
    release_entry(v, source, false, true);

    if (!answered) {
        fuse_reply_err(req, unanswered_errno());
        return;
    }
    if (reply.result == 0) {
        if (reply.refused == drv::rename_refused_exists)
            fuse_reply_err(req, EEXIST);
        else if (reply.refused == drv::rename_refused_folder)
            fuse_reply_err(req, source_is_folder ? ENOTEMPTY : EISDIR);
        else if (reply.refused == drv::rename_refused_too_long)
            fuse_reply_err(req, ENAMETOOLONG);
        else
            fuse_reply_err(req, EIO);
        return;
    }
    v.inodes.entry_changed(*from);
    v.inodes.rename(*from, *to);
    v.inodes.entry_changed(*to);
    v.kept.rename(*from, *to);
    // A file keeps its time on the server through a move; a folder moved to another may not.
    if (source_is_folder)
        changed_here(v, *to, false);
    entry_changed_in_folder(v, *from);
    entry_changed_in_folder(v, *to);
    if (source_is_folder) {
        v.inodes.subfolder_removed(*from);
        v.inodes.subfolder_added(*to);
    }
    fuse_reply_err(req, 0);
}

} // namespace qmfs::ops
