#include "service/core/volumes.hpp"

#include "platform/unique_fd.hpp"
#include "service/ground/service_log.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <vector>

namespace volumes {

namespace {

using platform::unique_fd;

// The descriptor is the folder the mount was made on, with nothing mounted over it. The mount ids
// are compared first: a file system the client mounted there is never asked anything.
bool is_the_folder(int fd, const folder_mount& m)
{
    auto id = mount_id_of(fd);
    if (!id || id != mount_id_of(m.folder.get())) return false;
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::fstat(m.folder.get(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_empty_folder(int parent, const std::string& name)
{
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    return empty;
}

struct walked {
    unique_fd parent; // the folder holding the last component, reached without symlinks
    std::string last;
    std::string reason;
};

// Opens every folder on the way to the last component, refusing symlinks, "." and "..".
walked walk_to_parent(const std::filesystem::path& folder)
{
    walked w;
    const std::string text = folder.string();
    if (text.empty() || text.front() != '/') {
        w.reason = "not an absolute path";
        return w;
    }
    std::vector<std::string> parts;
    for (const auto& part : folder.relative_path()) {
        const std::string p = part.string();
        if (p.empty()) continue;
        if (p == "." || p == "..") {
            w.reason = "a path with . or ..";
            return w;
        }
        parts.push_back(p);
    }
    if (parts.empty()) {
        w.reason = "the root folder";
        return w;
    }
    unique_fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        unique_fd next(::openat(at.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            w.reason = errno == ENOTDIR ? "a symlink or file on the way" : "a folder on the way is missing";
            return w;
        }
        struct stat st;
        if (::fstat(next.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            w.reason = "a symlink or file on the way";
            return w;
        }
        at = std::move(next);
    }
    w.parent = std::move(at);
    w.last = parts.back();
    return w;
}

struct checked {
    unique_fd parent;
    std::string last;
    bool exists = false;
    std::string reason;
};

checked check(const std::filesystem::path& folder, uid_t uid)
{
    checked c;
    walked w = walk_to_parent(folder);
    if (!w.reason.empty()) {
        c.reason = w.reason;
        return c;
    }
    struct stat parent_st, st;
    if (::fstat(w.parent.get(), &parent_st) != 0) {
        c.reason = "the parent folder cannot be read";
        return c;
    }
    if (::fstatat(w.parent.get(), w.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            c.reason = "the folder cannot be read";
            return c;
        }
        // A new folder goes only where the client may put one.
        if (uid != 0 && parent_st.st_uid != uid) {
            c.reason = "the parent folder belongs to another user";
            return c;
        }
    } else {
        c.exists = true;
        if (!S_ISDIR(st.st_mode)) {
            c.reason = S_ISLNK(st.st_mode) ? "a symlink" : "not a folder";
            return c;
        }
        if (uid != 0 && st.st_uid != uid) {
            c.reason = "the folder belongs to another user";
            return c;
        }
        if (st.st_dev != parent_st.st_dev) {
            c.reason = "already a mount point";
            return c;
        }
        if (!is_empty_folder(w.parent.get(), w.last)) {
            c.reason = "the folder is not empty";
            return c;
        }
    }
    c.parent = std::move(w.parent);
    c.last = std::move(w.last);
    return c;
}

} // namespace

int define_letter(const std::filesystem::path& drive_root, char16_t letter, const std::filesystem::path& device)
{
    std::error_code ec;
    std::filesystem::create_directories(drive_root, ec);
    const auto link = letter_link(drive_root, letter);
    if (::symlink(device.c_str(), link.c_str()) == 0) return 0;
    if (errno != EEXIST) return errno;
    struct stat st;
    if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return EEXIST;
    // A link left by a crash may lead to the very device path this volume now has.
    std::error_code read_error;
    if (std::filesystem::read_symlink(link, read_error) == device) return 0;
    // Otherwise only a link whose volume is gone gives way; a live one, a file or a folder stays.
    if (live_mount_behind(drive_root, link)) return EEXIST;
    if (::unlink(link.c_str()) != 0) return errno;
    return ::symlink(device.c_str(), link.c_str()) == 0 ? 0 : errno;
}

int remove_letter(const std::filesystem::path& drive_root, char16_t letter, const std::filesystem::path& device)
{
    const auto link = letter_link(drive_root, letter);
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(link, ec);
    if (ec) return ec.value();
    if (target != device) return EXDEV;
    return ::unlink(link.c_str()) == 0 ? 0 : errno;
}

void clean_after_crash(const std::filesystem::path& drive_root, const std::filesystem::path& volume_folder)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(volume_folder, ec)) {
        struct stat st;
        // A volume whose driver is gone answers ENOTCONN; the next mount of that index needs the path.
        if (::stat(entry.path().c_str(), &st) != 0 && errno == ENOTCONN) {
            log_event("Startup: detaching the dead volume %s\r\n", entry.path().c_str());
            ::umount2(entry.path().c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(drive_root, ec)) {
        std::error_code link_error;
        const auto target = std::filesystem::read_symlink(entry.path(), link_error);
        if (link_error || target.parent_path() != volume_folder || live_mount_behind(drive_root, entry.path())) continue;
        log_event("Startup: removing the stale drive link %s\r\n", entry.path().c_str());
        ::unlink(entry.path().c_str());
    }
}

std::string check_mount_folder(const std::filesystem::path& folder, uid_t uid) { return check(folder, uid).reason; }

folder_result mount_to_folder(const std::filesystem::path& folder, const std::filesystem::path& device, uid_t uid)
{
    folder_result r;
    checked c = check(folder, uid);
    if (!c.reason.empty()) {
        r.error = EPERM;
        r.reason = c.reason;
        return r;
    }
    auto m = std::make_shared<folder_mount>();
    if (!c.exists) {
        if (::mkdirat(c.parent.get(), c.last.c_str(), 0755) != 0) {
            r.error = errno;
            r.reason = "the folder cannot be made";
            return r;
        }
        m->created = true;
        ::fchownat(c.parent.get(), c.last.c_str(), uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW);
    }
    m->folder = unique_fd(::openat(c.parent.get(), c.last.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A detached copy of the volume first: its descriptor names our mount for certain, whatever
    // the client does to the folder before and after it is attached there.
    unique_fd tree(::open_tree(AT_FDCWD, device.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    std::optional<std::uint64_t> id;
    if (!m->folder) {
        r.error = errno;
        r.reason = "the folder cannot be opened";
    } else if (!tree) {
        r.error = errno;
        r.reason = "the volume cannot be bound";
    } else if (!(id = mount_id_of(tree.get()))) {
        r.error = EIO;
        r.reason = "the volume cannot be bound";
    } else if (::move_mount(tree.get(), "", m->folder.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH)
               != 0) {
        r.error = errno;
        r.reason = "the bind mount failed";
    }
    if (r.error != 0) {
        if (m->created) ::unlinkat(c.parent.get(), c.last.c_str(), AT_REMOVEDIR);
        return r;
    }
    m->mount_id = *id;
    m->volume = std::move(tree);
    m->parent = std::move(c.parent);
    m->name = std::move(c.last);
    r.mount = std::move(m);
    return r;
}

std::optional<std::uint64_t> mount_id_of(int fd)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    std::uint64_t value = 0;
    while (info >> key) {
        if (key == "mnt_id:") return info >> value ? std::optional(value) : std::nullopt;
        info.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

int unmount_folder(folder_mount& mount)
{
    // Our hold on the mount ends on every way out: it must not keep the volume alive after the drive.
    const unique_fd volume = std::move(mount.volume);
    unique_fd top(::openat(mount.parent.get(), mount.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) return errno;
    // Only our own mount is detached: not what the client put in the folder's place, nor a mount
    // stacked over ours.
    if (mount_id_of(top.get()) == mount.mount_id) {
        const std::string at = "/proc/self/fd/" + std::to_string(top.get());
        if (::umount2(at.c_str(), MNT_DETACH) != 0) return errno;
    } else if (!is_the_folder(top.get(), mount)) {
        return EBUSY;
    }
    // Our mount is gone (or was never seen there again): the folder goes only when we made it and
    // it is still the one under the name.
    top.reset();
    if (mount.created) {
        top = unique_fd(::openat(mount.parent.get(), mount.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (top && is_the_folder(top.get(), mount))
            ::unlinkat(mount.parent.get(), mount.name.c_str(), AT_REMOVEDIR);
    }
    return 0;
}

} // namespace volumes
