/*
 * Copies the data of a change that never reached the server into a new file under the owner's
 * recovery folder. keep first checks that the root belongs to the effective user and is not group-
 * or world-writable. It then opens the per-uid folder and each folder of the drive and remote path
 * through enter, which goes by descriptor with O_NOFOLLOW. When a limit is set, count_bytes
 * measures the owner's folder against it. The file is made with O_EXCL under a stamped name, given
 * to the owner, filled from the reader and synced. A failure once the file exists unlinks it
 * again.
 */
#include "service/cache/recovery_folder.hpp"

#include "platform/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace filesys {

namespace {

constexpr std::size_t name_max = 255;
// Room a file name keeps for ".YYYYMMDDTHHMMSSZ" and a "-N" that tells apart two of one second.
constexpr std::size_t name_suffix_room = 24;
constexpr unsigned same_name_tries = 100;
// Data are copied at most 1 MiB at a time; a smaller file gets a buffer of exactly its own size.
constexpr std::size_t chunk_bytes = 1u << 20;
// The owner's folder is the owner's to fill: its size is counted over this many entries at most,
// and a folder holding more counts as full.
constexpr unsigned counted_entries = 100000;
// A folder nested deeper than this below the owner's folder makes count_bytes fail, so the owner's
// folder counts as full.
constexpr unsigned counted_depth = 64;

std::string failed(const char* what)
{
    // Reads errno when called, so it must come right after the failing call, before anything else
    // can change errno.
    return std::string(what) + ": " + std::strerror(errno);
}

// At most max bytes of s, cut before a UTF-8 continuation byte.
std::string cut(std::string_view s, std::size_t max)
{
    if (s.size() <= max)
        return std::string(s);
    std::size_t n = max;
    // Steps back while s[n] is a continuation byte, so the cut ends before a character's first
    // byte. Example: max 3 over "ab" and a three-byte character: s[3] continues, s[2] leads, so
    // "ab" is returned.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return std::string(s.substr(0, n));
}

// One name inside a folder: never empty, ".", ".." or holding '/'.
std::string component(std::string_view s, std::size_t max)
{
    std::string c = cut(s, max);
    for (char& ch : c) {
        if (ch == '/')
            ch = '_';
    }
    // Prefixing "_" turns "" into "_", "." into "_." and ".." into "_..".
    if (c.empty() || c == "." || c == "..")
        c = "_" + c;
    return c;
}

gid_t group_of(uid_t uid)
{
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // When the lookup fails or finds no entry, -1 is returned, which fchown takes as leaving the
    // group unchanged.
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return pw.pw_gid;
    return static_cast<gid_t>(-1);
}

// Opens the folder `name` inside dir, making it (the owner's, 0700) when missing. A folder found
// there must be a real folder of the owner's.
platform::unique_fd enter(int dir, const std::string& name, uid_t uid, gid_t gid, std::string& why)
{
    // mkdirat fails with EEXIST for anything already under the name, a symlink included; the
    // O_NOFOLLOW | O_DIRECTORY open then refuses anything but a real folder.
    const bool made = ::mkdirat(dir, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        why = failed("cannot make a folder");
        return {};
    }
    platform::unique_fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        why = failed("cannot open a folder");
        return {};
    }
    // Only a folder made here is handed over, and fchmod runs only after fchown succeeded; it sets
    // exactly 0700 whatever the umask left.
    if (made && st.st_uid != uid && (::fchown(fd.get(), uid, gid) != 0 || ::fchmod(fd.get(), 0700) != 0)) {
        why = failed("cannot give a folder to its owner");
        return {};
    }
    // A folder that was already there is used only when the owner owns it, and it is neither
    // re-owned nor re-moded.
    if (!made && st.st_uid != uid) {
        why = "a folder on the way belongs to another user";
        return {};
    }
    return fd;
}

// Bytes of the regular files below dir; false when there are more entries than are counted.
bool count_bytes(int dir, unsigned depth, unsigned& budget, uint64_t& total)
{
    // closedir closes the descriptor inside the DIR, so the walk works on a duplicate and leaves
    // the caller's dir open. release gives the duplicate up once the DIR owns it.
    platform::unique_fd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!copy)
        return false;
    struct dir_closer {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, dir_closer> d(::fdopendir(copy.get()));
    if (!d)
        return false;
    copy.release();
    while (dirent* e = ::readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        // Each entry but . and .. spends one unit of the budget shared across all levels; the
        // 100001st entry fails the count.
        if (budget-- == 0)
            return false;
        struct stat st {};
        // An entry that vanished or cannot be statted is skipped. Symlinks are not followed, so
        // only regular files and real folders are counted.
        if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode)) {
            total += static_cast<uint64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            if (depth == 0)
                return false;
            platform::unique_fd sub(
                ::openat(::dirfd(d.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // A subfolder that cannot be opened is skipped, but a failure deeper down fails the
            // whole count.
            if (sub && !count_bytes(sub.get(), depth - 1, budget, total))
                return false;
        }
    }
    return true;
}

std::string utc_stamp(std::time_t when)
{
    std::tm t{};
    ::gmtime_r(&when, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &t);
    return text;
}

} // namespace

recovery_folder::recovery_folder(std::filesystem::path root, uint64_t limit_bytes)
    : root_(std::move(root)), limit_(limit_bytes)
{
}

std::string recovery_folder::drive_component(std::string_view drive)
{
    // "X:" keeps only its letter. A folder loses its leading and trailing slashes before becoming
    // one component, so "/mnt/data/" becomes "mnt_data".
    if (drive.size() == 2 && drive[1] == ':')
        drive = drive.substr(0, 1);
    while (!drive.empty() && drive.front() == '/')
        drive.remove_prefix(1);
    while (!drive.empty() && drive.back() == '/')
        drive.remove_suffix(1);
    // A long folder keeps its end, which tells it apart best.
    std::size_t from = drive.size() > name_max ? drive.size() - name_max : 0;
    // Moving the start past continuation bytes keeps the kept end from opening inside a character,
    // so it may be a few bytes under name_max.
    while (from < drive.size() && (static_cast<unsigned char>(drive[from]) & 0xC0) == 0x80)
        ++from;
    return component(drive.substr(from), name_max);
}

recovery_folder::outcome recovery_folder::keep(const recovery_owner& owner, std::string_view remote_path,
                                               uint64_t size, const reader& next, std::time_t when) const
{
    outcome out;
    if (root_.empty()) {
        out.why = "no recovery folder is set";
        return out;
    }
    // A file larger than the whole limit could never fit, so it is refused before any folder is
    // made.
    if (limit_ != std::numeric_limits<uint64_t>::max() && size > limit_) {
        out.why = "larger than the cache may grow";
        return out;
    }
    // The folders above the root are the service's own.
    std::error_code ec;
    std::filesystem::create_directories(root_.parent_path(), ec);
    // With 0711 each user can pass through the root to their uid folder without listing anyone
    // else's.
    if (::mkdir(root_.c_str(), 0711) != 0 && errno != EEXIST) {
        out.why = failed("cannot make the recovery folder");
        return out;
    }
    platform::unique_fd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!root || ::fstat(root.get(), &st) != 0) {
        out.why = failed("cannot open the recovery folder");
        return out;
    }
    // Users reach their own folder through it, and nobody but the service changes it.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        out.why = "the recovery folder is not the service's own";
        return out;
    }
    const gid_t gid = group_of(owner.uid);
    platform::unique_fd dir = enter(root.get(), std::to_string(owner.uid), owner.uid, gid, out.why);
    if (!dir)
        return out;
    // The owner's folder is named by the decimal uid: uid 1000 gives <root>/1000.
    std::filesystem::path where = root_ / std::to_string(owner.uid);
    if (limit_ != std::numeric_limits<uint64_t>::max()) {
        unsigned budget = counted_entries;
        uint64_t held = 0;
        // Writing held > limit_ - size avoids overflowing held + size, and size <= limit_ holds
        // here, so nothing wraps. Example: limit 100, size 30, held 80: 80 > 70, so the folder is
        // full.
        if (!count_bytes(dir.get(), counted_depth, budget, held) || held > limit_ - size) {
            out.why = "the owner's recovery folder is full";
            return out;
        }
    }

    std::vector<std::string> parts;
    parts.push_back(drive_component(owner.drive));
    // Splits at each '/' and skips empty pieces, so "/a//b.txt" gives "a" and "b.txt". Running to
    // at == size takes the last piece even without a trailing slash.
    for (std::size_t at = 0; at <= remote_path.size();) {
        std::size_t end = remote_path.find('/', at);
        if (end == std::string_view::npos)
            end = remote_path.size();
        if (end > at)
            parts.push_back(component(remote_path.substr(at, end - at), name_max));
        at = end + 1;
    }
    // parts begins with the drive folder, so fewer than two means the remote path had no non-empty
    // piece.
    if (parts.size() < 2) {
        out.why = "the change names no file";
        return out;
    }
    // The leaf is cut again so the stamp and a "-N" still fit within name_max.
    const std::string leaf = component(parts.back(), name_max - name_suffix_room);
    parts.pop_back();
    // Each folder is entered from the one above by descriptor, so a symlink swapped in along the
    // way is refused by enter.
    for (const std::string& p : parts) {
        dir = enter(dir.get(), p, owner.uid, gid, out.why);
        if (!dir)
            return out;
        where /= p;
    }

    struct statvfs vfs {};
    if (::fstatvfs(dir.get(), &vfs) == 0) {
        // f_bavail counts the blocks free to unprivileged users, in units of f_frsize. The file
        // may take at most half of that: 10 GiB free allows 5 GiB. A failing fstatvfs skips the
        // check.
        const auto free_bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
        if (free_bytes / 2 < size) {
            out.why = "the disk under the recovery folder has too little room";
            return out;
        }
    }

    const std::string stamp = leaf + "." + utc_stamp(when);
    std::string name;
    platform::unique_fd file;
    // With O_EXCL an existing name fails, and the next try uses stamp-2, stamp-3 and so on up to
    // -100. Any error other than EEXIST stops at once.
    for (unsigned n = 1; n <= same_name_tries && !file; ++n) {
        name = n == 1 ? stamp : stamp + "-" + std::to_string(n);
        file.reset(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno != EEXIST)
            break;
    }
    if (!file) {
        out.why = failed("cannot make the file");
        return out;
    }
    // From here the file exists, so every failure unlinks it by name before returning.
    auto give_up = [&](std::string why) {
        ::unlinkat(dir.get(), name.c_str(), 0);
        out.why = std::move(why);
        return out;
    };
    if (::fchown(file.get(), owner.uid, gid) != 0)
        return give_up(failed("cannot give the file to its owner"));
    // A size of 0 gives an empty buffer and no loop pass, so the file is kept empty.
    std::vector<char> buffer(static_cast<std::size_t>(std::min<uint64_t>(chunk_bytes, size)));
    for (uint64_t done = 0; done < size;) {
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), size - done));
        if (!next(buffer.data(), n))
            return give_up("the data could not be read from the cache");
        for (std::size_t written = 0; written < n;) {
            const ssize_t w = ::write(file.get(), buffer.data() + written, n - written);
            // A short write continues from written and EINTR retries; a return of 0 or any other
            // error gives up.
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return give_up(failed("cannot write the file"));
            written += static_cast<std::size_t>(w);
        }
        done += n;
    }
    // The data must reach the disk before the file counts as kept.
    if (::fsync(file.get()) != 0)
        return give_up(failed("cannot write the file"));
    out.kept = true;
    out.where = (where / name).string();
    return out;
}

} // namespace filesys
