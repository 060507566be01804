/*
 * Implements posix_folder, which turns each operation into system calls on paths under its root
 * and reports the result as an outcome. Every operation that needs a descriptor opens its own and
 * ends through closed, so a failing close becomes the operation's error. The helpers retry on
 * EINTR and loop over short transfers. Outcomes carry what the checker compares: sizes, bytes
 * read, sorted names, permission bits and mtime.
 */
#include "tests/random_ops/file_system.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace random_ops {

namespace {

// errno is read right after the failing call, before anything else can change it.
outcome from_result(int rc) { return rc == 0 ? outcome {} : outcome::failed(errno); }

// Closes fd and folds the close's error into o: a drive may only learn at close that the data
// could not be kept.
outcome closed(platform::unique_fd fd, outcome o)
{
    // release hands the descriptor over so unique_fd does not close it again; a close error
    // replaces only an ok outcome, so an earlier error stays the reported one.
    if (::close(fd.release()) != 0 && o.error == error_class::ok) return outcome::failed(errno);
    return o;
}

// Writes all of bytes at offset; false with errno set.
bool write_all(int fd, const std::string& bytes, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Each pass writes the remainder at offset + done, so a short write continues where it
        // stopped.
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to length bytes from offset into o.data; false with errno set.
bool read_into(int fd, std::uint64_t offset, std::uint64_t length, outcome& o)
{
    // Sized to the request, then shrunk to what was read: a 10-byte file read at offset 8 for 16
    // bytes gives 2 bytes, since pread returns 0 at end of file.
    o.data.resize(length);
    std::size_t done = 0;
    while (done < o.data.size()) {
        ssize_t n = ::pread(fd, o.data.data() + done, o.data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    o.data.resize(done);
    return true;
}

outcome size_of(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return outcome::failed(errno);
    outcome o;
    o.size = st.st_size;
    return o;
}

}  // namespace

outcome posix_folder::apply(const operation& op)
{
    switch (op.kind) {
    case op_kind::create: return create(op);
    case op_kind::write: return write(op);
    case op_kind::truncate: return truncate(op);
    // Rename, unlink, mkdir, rmdir and chmod act on names directly and need no descriptor.
    case op_kind::rename: return from_result(::rename(at(op.path).c_str(), at(op.to).c_str()));
    case op_kind::unlink: return from_result(::unlink(at(op.path).c_str()));
    case op_kind::mkdir: return from_result(::mkdir(at(op.path).c_str(), 0755));
    case op_kind::rmdir: return from_result(::rmdir(at(op.path).c_str()));
    case op_kind::read: return read(op);
    case op_kind::stat: return stat(op);
    case op_kind::list: return list(op);
    case op_kind::open_unlink: return open_unlink(op);
    case op_kind::rename_over_open: return rename_over_open(op);
    case op_kind::set_times: return set_times(op);
    case op_kind::chmod: return from_result(::chmod(at(op.path).c_str(), op.mode));
    }
    // A kind no case handles answers EINVAL.
    return outcome::failed(EINVAL);
}

outcome posix_folder::create(const operation& op)
{
    // O_EXCL makes a create on any existing name fail, a folder included.
    platform::unique_fd fd(::open(at(op.path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) return outcome::failed(errno);
    return closed(std::move(fd), {});
}

outcome posix_folder::write(const operation& op)
{
    platform::unique_fd fd(::open(at(op.path).c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return outcome::failed(errno);
    // failed(errno) is built as the argument before close runs, so the write's errno is kept.
    if (!write_all(fd.get(), write_bytes(op), op.offset)) return closed(std::move(fd), outcome::failed(errno));
    // The size after the write comes from fstat on the same descriptor, so a write past the end
    // shows the grown size.
    outcome o = size_of(fd.get());
    return closed(std::move(fd), o);
}

outcome posix_folder::truncate(const operation& op)
{
    platform::unique_fd fd(::open(at(op.path).c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return outcome::failed(errno);
    // ftruncate both shrinks and extends; the answer carries the resulting size.
    if (::ftruncate(fd.get(), static_cast<off_t>(op.length)) != 0) return closed(std::move(fd), outcome::failed(errno));
    outcome o = size_of(fd.get());
    return closed(std::move(fd), o);
}

outcome posix_folder::read(const operation& op)
{
    platform::unique_fd fd(::open(at(op.path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return outcome::failed(errno);
    outcome o;
    if (!read_into(fd.get(), op.offset, op.length, o)) return closed(std::move(fd), outcome::failed(errno));
    return closed(std::move(fd), o);
}

outcome posix_folder::stat(const operation& op)
{
    struct stat st {};
    // lstat reports a symbolic link itself rather than its target.
    if (::lstat(at(op.path).c_str(), &st) != 0) return outcome::failed(errno);
    outcome o;
    o.is_folder = S_ISDIR(st.st_mode);
    // A folder's size is the file system's own business.
    o.size = o.is_folder ? 0 : st.st_size;
    // Only permission bits, setuid, setgid and sticky included; the type bits are dropped.
    o.mode = static_cast<int>(st.st_mode & 07777);
    o.mtime = stamp { st.st_mtim.tv_sec, st.st_mtim.tv_nsec };
    return o;
}

outcome posix_folder::list(const operation& op)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(at(op.path).c_str()), ::closedir);
    if (!dir) return outcome::failed(errno);
    outcome o;
    // readdir returns null both at the end and on error; only a changed errno tells them apart.
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        std::string n = e->d_name;
        if (n != "." && n != "..") o.names.push_back(std::move(n));
    }
    if (errno != 0) return outcome::failed(errno);
    // Sorted so the answer does not depend on the order the file system lists in.
    std::sort(o.names.begin(), o.names.end());
    return o;
}

// What the descriptor holds now: its size and all its bytes.
outcome posix_folder::held(int fd)
{
    outcome o = size_of(fd);
    // The whole content is read from offset 0 for the size fstat reported.
    if (o.error == error_class::ok && !read_into(fd, 0, static_cast<std::uint64_t>(o.size), o)) return outcome::failed(errno);
    return o;
}

outcome posix_folder::open_unlink(const operation& op)
{
    // Opened for reading and writing because the file is written after its name is gone.
    platform::unique_fd fd(::open(at(op.path).c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return outcome::failed(errno);
    // Unlinked while open; the write that follows goes to the file with no name left.
    if (::unlink(at(op.path).c_str()) != 0) return closed(std::move(fd), outcome::failed(errno));
    if (!write_all(fd.get(), write_bytes(op), op.offset)) return closed(std::move(fd), outcome::failed(errno));
    return closed(std::move(fd), held(fd.get()));
}

outcome posix_folder::rename_over_open(const operation& op)
{
    // The destination is opened before the rename, so the descriptor stays on the file that the
    // rename replaces.
    platform::unique_fd fd(::open(at(op.to).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return outcome::failed(errno);
    if (::rename(at(op.path).c_str(), at(op.to).c_str()) != 0) return closed(std::move(fd), outcome::failed(errno));
    return closed(std::move(fd), held(fd.get()));
}

outcome posix_folder::set_times(const operation& op)
{
    // Access time is set one day earlier than the modification time; with seconds 1000000000 it
    // becomes 999913600.
    const struct timespec times[2] = { { op.seconds - 86400, static_cast<long>(op.nanos) },
                                       { op.seconds, static_cast<long>(op.nanos) } };
    // AT_SYMLINK_NOFOLLOW sets the times of a symbolic link itself.
    return from_result(::utimensat(AT_FDCWD, at(op.path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

}  // namespace random_ops
