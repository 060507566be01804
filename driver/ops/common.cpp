/*
 * Shared steps of the FUSE operations. open_entry sends one create request for a path converted to
 * UTF-16, and turns the reply into a create_reply or an errno. close, cleanup and release hand
 * their records to give_back and read no answer. Gathered writes reach the service through
 * send_write while the handle's order mutex is held. attributes builds a stat from a create reply,
 * then lays over it the mode and times that v.kept still holds for the path.
 */
#include "driver/ops/common.hpp"

#include "driver/names.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>

namespace qmfs::ops {

namespace {

// A FILETIME that filetime_to_unix_ns cannot convert shows as the volume's mount time. Negative
// nanoseconds borrow from the seconds: -1 ns first gives tv_sec 0 and tv_nsec -1, then tv_sec -1
// and tv_nsec 999999999, so tv_nsec stays within 0..999999999.
struct timespec to_timespec(const volume& v, std::int64_t filetime)
{
    auto ns = drv::filetime_to_unix_ns(filetime);
    if (!ns)
        return v.mounted_at();
    struct timespec ts {};
    ts.tv_sec = *ns / 1000000000;
    ts.tv_nsec = *ns % 1000000000;
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        --ts.tv_sec;
    }
    return ts;
}

// Strictly later: equal times give false, so a kept change time replaces only an older one.
bool later(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

} // namespace

volume& vol(fuse_req_t req) { return *static_cast<volume*>(fuse_req_userdata(req)); }

// bad_path is ENOENT for a lookup and EINVAL otherwise. A status outside the switch falls through
// to EIO.
int open_errno(drv::open_status status, bool for_lookup)
{
    switch (status) {
    case drv::open_status::done:
        return 0;
    case drv::open_status::exists:
        return EEXIST;
    case drv::open_status::is_folder:
        return EISDIR;
    case drv::open_status::is_file:
        return ENOTDIR;
    case drv::open_status::bad_path:
        return for_lookup ? ENOENT : EINVAL;
    case drv::open_status::not_found:
        return ENOENT;
    case drv::open_status::unavailable:
        return EIO;
    case drv::open_status::name_too_long:
        return ENAMETOOLONG;
    }
    return EIO;
}

// Failures come in this order: a path that is not UTF-8 is EINVAL, no answer is
// unanswered_errno(), an undecodable reply is EIO, and a status other than done is its errno. A
// done reply with handle 0 is also EIO, so a returned reply always carries a nonzero handle.
std::variant<drv::create_reply, int> open_entry(volume& v, const std::string& path, const open_args& args)
{
    auto name = wire_path(path);
    if (!name)
        return EINVAL;
    drv::create_request q{v.header(drv::request_kind::create), args.options, args.access, 0, args.disp, *name};
    auto bytes = v.call(drv::encode(q));
    if (!bytes)
        return unanswered_errno();
    auto r = drv::decode_create_reply(*bytes);
    if (!r)
        return EIO;
    if (r->status != drv::open_status::done)
        return open_errno(r->status, args.for_lookup);
    if (r->handle == 0)
        return EIO;
    return *r;
}

void close_entry(volume& v, std::uint32_t handle)
{
    v.give_back(drv::encode_header_only(v.header(drv::request_kind::close, handle)));
}

void cleanup_entry(volume& v, std::uint32_t handle, bool write_side, bool read_side)
{
    v.give_back(drv::encode(drv::cleanup_request{v.header(drv::request_kind::cleanup, handle),
        static_cast<std::uint8_t>(write_side), static_cast<std::uint8_t>(read_side)}));
}

void release_entry(volume& v, std::uint32_t handle, bool write_side, bool read_side)
{
    // The same record as cleanup_entry, with a trailing 1 that adds the close.
    v.give_back(drv::encode(drv::cleanup_request{v.header(drv::request_kind::cleanup, handle),
        static_cast<std::uint8_t>(write_side), static_cast<std::uint8_t>(read_side), 1}));
}

namespace {

enum class write_outcome { done, refused, unanswered };

// Done only when the reply's result equals the whole span's size. A short count or an undecodable
// reply is refused, and no answer at all is unanswered. The data go as a separate span after the
// encoded head.
write_outcome send_write(volume& v, std::uint32_t handle, std::uint64_t offset, drv::byte_span data)
{
    auto bytes = v.call(drv::encode_head(drv::write_request{v.header(drv::request_kind::write, handle), offset, data}), data);
    if (!bytes)
        return write_outcome::unanswered;
    auto reply = drv::decode_result_reply(*bytes);
    return reply && reply->result == data.size() ? write_outcome::done : write_outcome::refused;
}

} // namespace

int write_to_service(volume& v, std::uint32_t handle, std::uint64_t offset, drv::byte_span data)
{
    return send_write(v, handle, offset, data) == write_outcome::done ? 0 : unanswered_errno();
}

int send_gathered_locked(volume& v, fuse_ino_t ino, std::uint64_t fh)
{
    // A handle with nothing gathered returns 0 without sending.
    auto run = v.gathered.take(fh);
    if (!run)
        return 0;
    // Bounds of their own: no signal to the call that sends them (another program's open, say)
    // ends the wait for bytes a program was told are written; only the answer bound does.
    const call_bounds own(call_bounds::clock::now() + v.answer_bound());
    switch (send_write(v, fh_handle(fh), run->offset, run->bytes)) {
    // Done or refused, the run is not kept for another try, so the inode's unsent end goes back to
    // 0.
    case write_outcome::done:
        v.inodes.set_unsent_end(ino, 0);
        return 0;
    case write_outcome::refused:
        v.inodes.set_unsent_end(ino, 0);
        return EIO;
    case write_outcome::unanswered:
        // Sent again at the handle's next flush or release: the same bytes at the same place.
        v.gathered.put_back(fh, std::move(*run));
        return EIO;
    }
    return EIO;
}

int send_gathered(volume& v, fuse_ino_t ino, std::uint64_t handle)
{
    // A handle with no order mutex has nothing gathered, and the call returns 0 at once.
    auto order = v.gathered.order_of(handle);
    if (!order)
        return 0;
    std::lock_guard lock(*order);
    const int err = send_gathered_locked(v, ino, handle);
    // take_failure gives any failure stored for the handle by set_failed since the last flush. The
    // error of this send wins, and the earlier one is answered only when this send succeeded.
    const int earlier = v.gathered.take_failure(handle);
    return err != 0 ? err : earlier;
}

void send_gathered_of(volume& v, fuse_ino_t ino)
{
    // Each handle holding gathered data for ino is sent under its own order lock. An error cannot
    // be answered to the caller here, so set_failed stores it for that handle's next write, flush
    // or fsync.
    for (const std::uint64_t handle : v.gathered.holding(ino)) {
        auto order = v.gathered.order_of(handle);
        if (!order)
            continue;
        std::lock_guard lock(*order);
        if (const int err = send_gathered_locked(v, ino, handle); err != 0)
            v.gathered.set_failed(handle, err);
    }
}

std::optional<std::string> writable_child(fuse_req_t req, volume& v, fuse_ino_t parent, const char* name)
{
    // On nullopt the error has already been replied, so the caller must return without replying
    // again.
    if (v.write_protected) {
        fuse_reply_err(req, EROFS);
        return std::nullopt;
    }
    int err = 0;
    auto path = child_path(v, parent, name, err);
    if (!path)
        fuse_reply_err(req, err);
    return path;
}

std::optional<drv::create_reply> stat_entry(fuse_req_t req, volume& v, const std::string& path)
{
    // Access 0 opens without the write bit, and for_lookup turns a bad path into ENOENT. The
    // handle is closed at once; only the reply's attributes are used.
    auto r = open_entry(v, path, {0, 0, drv::disposition::open, true});
    if (auto* e = std::get_if<int>(&r)) {
        fuse_reply_err(req, *e);
        return std::nullopt;
    }
    const auto& reply = std::get<drv::create_reply>(r);
    close_entry(v, reply.handle);
    return reply;
}

int delete_entry(volume& v, const std::string& path, bool folder)
{
    auto r = open_entry(v, path,
        {folder ? drv::open_directory_only : drv::open_file_only, 0, drv::disposition::open, true});
    if (auto* e = std::get_if<int>(&r))
        return *e;
    const std::uint32_t handle = std::get<drv::create_reply>(r).handle;
    drv::set_info_request q{v.header(drv::request_kind::set_info, handle), drv::set_info_delete};
    q.delete_flag = 1;
    auto bytes = v.call(drv::encode(q));
    auto reply = bytes ? drv::decode_set_info_reply(*bytes) : std::nullopt;
    // Released before the reply is judged, so the handle goes back to the service whatever the
    // outcome after a successful open.
    release_entry(v, handle, false, true);
    if (!reply)
        return unanswered_errno();
    // The service refuses to delete a folder that still has entries.
    if (reply->result == 0)
        return folder ? ENOTEMPTY : EIO;
    // Only after the service has deleted the entry are the inode table, the kept attributes of the
    // path and the parent folder's modification time updated. A folder also reports itself through
    // subfolder_removed.
    if (folder)
        v.inodes.subfolder_removed(path);
    v.inodes.entry_changed(path);
    v.inodes.unlink(path);
    v.kept.remove(path);
    entry_changed_in_folder(v, path);
    return 0;
}

void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder)
{
    volume& v = vol(req);
    auto path = writable_child(req, v, parent, name);
    if (!path)
        return;
    fuse_reply_err(req, delete_entry(v, *path, folder));
}

std::chrono::steady_clock::time_point attr_deadline()
{
    // attr_timeout is in seconds as a double: 1.0 becomes one second in steady_clock's own ticks.
    return std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(attr_timeout));
}

void remember_times(volume& v, fuse_ino_t ino, const drv::create_reply& r)
{
    if (!r.is_folder)
        v.inodes.set_service_size(ino, r.size);
    v.inodes.set_seen(ino, r.is_folder != 0, {r.mtime, r.atime}, attr_deadline());
}

kept_attributes::service_view service_view_of(const drv::create_reply& r)
{
    // A folder compares with size 0, whatever its reply says.
    return {r.mtime, r.is_folder ? 0 : r.size};
}

void changed_here(volume& v, const std::string& path, bool content)
{
    v.kept.changed_here(path, content, std::chrono::steady_clock::now());
}

void written_here(volume& v, const std::string& path)
{
    v.kept.written_here(path, wall_clock(), std::chrono::steady_clock::now());
}

void made_with_mode(volume& v, const std::string& path, const drv::create_reply& r, mode_t mode)
{
    // Whatever was kept for an earlier entry at this path is dropped first. The mode keeps only
    // permission and special bits: 0100644 & 07777 gives 0644.
    v.kept.remove(path);
    kept_attributes::change c;
    c.mode = mode & 07777;
    const auto now = std::chrono::steady_clock::now();
    const struct timespec wall_now = wall_clock();
    v.kept.set(path, service_view_of(r), c, wall_now, now);
    // Its way to the server is a change of ours.
    if (r.is_folder)
        v.kept.changed_here(path, true, now);
    else
        v.kept.written_here(path, wall_now, now);
}

struct timespec wall_clock()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

void entry_changed_in_folder(volume& v, const std::string& path)
{
    // "a/b/c" gives the folder "a/b"; a top-level "c" has no slash and gives the root, "".
    const auto slash = path.rfind('/');
    changed_here(v, slash == std::string::npos ? std::string() : path.substr(0, slash), true);
}

struct stat attributes(volume& v, fuse_ino_t ino, const drv::create_reply& r)
{
    struct stat st {};
    st.st_ino = ino;
    st.st_uid = v.uid();
    st.st_gid = v.gid();
    if (r.is_folder) {
        st.st_mode = S_IFDIR | 0700;
        // "." and the entry in its parent, and each subfolder's "..", where the count is known.
        st.st_nlink = 2 + v.inodes.subfolders(ino);
    } else {
        st.st_mode = S_IFREG | 0600;
        st.st_nlink = 1;
        st.st_size = static_cast<off_t>(r.size);
        // Rounded up to 512-byte blocks: a 1000-byte file gives (1000 + 511) / 512 = 2.
        st.st_blocks = static_cast<blkcnt_t>((r.size + 511) / 512);
    }
    // The preferred I/O size: programs that size their buffers by it (cp, cat) write and read in
    // requests as large as the drive takes, not in eight times as many.
    st.st_blksize = max_io;
    st.st_mtim = to_timespec(v, r.mtime);
    // The change time starts equal to the modification time and moves only when a kept change time
    // is later.
    st.st_ctim = st.st_mtim;
    st.st_atim = to_timespec(v, r.atime);
    // The root's path is "". An inode that lost its path gets no kept overrides.
    auto path = ino == FUSE_ROOT_ID ? std::optional<std::string>("") : v.inodes.path_of(ino);
    auto kept = path ? v.kept.answer(*path, service_view_of(r), std::chrono::steady_clock::now()) : std::nullopt;
    if (kept) {
        if (kept->mode)
            st.st_mode = (st.st_mode & S_IFMT) | *kept->mode;
        if (kept->mtime)
            st.st_mtim = *kept->mtime;
        if (kept->atime)
            st.st_atim = *kept->atime;
        // A change of attributes is a change of the entry; a later write is a later one.
        if (kept->ctime && later(*kept->ctime, st.st_ctim))
            st.st_ctim = *kept->ctime;
    }
    return st;
}

struct stat root_attributes(volume& v)
{
    // A default reply marked as a folder; its times pass through to_timespec and the kept
    // attributes of "".
    drv::create_reply r;
    r.is_folder = 1;
    return attributes(v, FUSE_ROOT_ID, r);
}

fuse_entry_param entry_of(volume& v, fuse_ino_t ino, const drv::create_reply& r)
{
    fuse_entry_param e{};
    e.ino = ino;
    e.attr = attributes(v, ino, r);
    e.attr_timeout = attr_timeout;
    e.entry_timeout = attr_timeout;
    return e;
}

std::optional<std::string> path_of(volume& v, fuse_ino_t ino) { return v.inodes.path_of(ino); }

std::optional<std::string> child_path(volume& v, fuse_ino_t parent, const char* name, int& err)
{
    // FUSE passes names up to 1,024 bytes; a local disk takes 255, and so do the servers' listings.
    if (std::char_traits<char>::length(name) > max_name_bytes) {
        err = ENAMETOOLONG;
        return std::nullopt;
    }
    if (!valid_name(name)) {
        err = EINVAL;
        return std::nullopt;
    }
    auto dir = v.inodes.path_of(parent);
    if (!dir) {
        err = ENOENT;
        return std::nullopt;
    }
    return join_path(*dir, name);
}

std::uint64_t file_fh(std::uint32_t handle, bool write)
{
    // Bits 0-31 hold the service handle, bit 32 the write flag, and bits 33-63 a 31-bit serial
    // that wraps to 0 after 2^31 - 1. The first open overall, for writing handle 5, gives 5 |
    // 1<<32 | 1<<33.
    static std::atomic<std::uint64_t> opens{0};
    const std::uint64_t serial = (opens.fetch_add(1, std::memory_order_relaxed) + 1) & ((std::uint64_t(1) << 31) - 1);
    return handle | (std::uint64_t(write) << 32) | (serial << 33);
}
std::uint32_t fh_handle(std::uint64_t fh) { return static_cast<std::uint32_t>(fh); }
bool fh_write(std::uint64_t fh) { return (fh >> 32) & 1; }

} // namespace qmfs::ops
