/*
 * Manages the cache's private backing file through one descriptor, kept with the file's path and
 * the length it was given. create sets the file up, grow lengthens it and reserve gives parts of
 * it disk space. map and the positioned copies reach its bytes, and remove closes and deletes it.
 * Each reservation, mapping and copy checks the descriptor and that offset plus length stays
 * within the recorded length, so such calls on a removed file or past its end fail without
 * touching the disk.
 */
#include "service/cache/backing_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

bool backing_file::create(const std::string& path, std::uint64_t bytes)
{
    // Any file this object already holds is closed and deleted first. A leftover at the path is
    // unlinked so that O_EXCL can create the file fresh, and the open fails if something appears
    // there again.
    remove();
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    fd_ = fd;
    path_ = path;
    size_ = 0;
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
    // An unknown free space (-1) does not stop creation. Only a known shortfall or a failed
    // truncate removes the half-made file. For example, 100 MiB free against 200 MiB asked removes
    // it and returns false.
    const std::int64_t room = free_bytes();
    if ((room >= 0 && static_cast<std::uint64_t>(room) < bytes) || !grow(bytes)) {
        remove();
        return false;
    }
    return true;
}

bool backing_file::grow(std::uint64_t bytes)
{
    if (fd_ < 0)
        return false;
    // Never shrinks: a request at or below the current length succeeds with nothing done, so size_
    // only rises until remove.
    if (bytes <= size_)
        return true;
    // ftruncate only sets the length; the added range stays a hole until reserve gives it blocks.
    if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0)
        return false;
    size_ = bytes;
    return true;
}

bool backing_file::reserve(std::uint64_t offset, std::uint64_t length)
{
    if (fd_ < 0 || offset + length > size_)
        return false;
    // posix_fallocate returns an error number instead of setting errno, so any nonzero result
    // means the space was not given.
    return ::posix_fallocate(fd_, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0;
}

int backing_file::open_reader() const
{
    if (fd_ < 0)
        return -1;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    // Only the very file behind the store: the path could name another by now.
    struct stat mine {}, theirs {};
    if (::fstat(fd_, &mine) != 0 || ::fstat(fd, &theirs) != 0 || mine.st_dev != theirs.st_dev ||
        mine.st_ino != theirs.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void backing_file::remove()
{
    if (fd_ < 0)
        return;
    ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = -1;
    size_ = 0;
    path_.clear();
}

std::byte* backing_file::map(std::uint64_t offset, std::size_t length) const
{
    if (fd_ < 0 || offset + length > size_)
        return nullptr;
    // The offset goes to mmap as it is, so it must be a multiple of the page size or the call
    // fails and null comes back.
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(offset));
    if (base == MAP_FAILED)
        return nullptr;
    ::madvise(base, length, MADV_RANDOM);
    return static_cast<std::byte*>(base);
}

void backing_file::unmap(std::byte* base, std::size_t length)
{
    if (base)
        ::munmap(base, length);
}

namespace {

// Runs a positioned transfer until all length bytes moved; false on an error or end of file.
template <class Transfer, class Byte>
bool transfer_all(Transfer transfer, int fd, Byte* at, std::size_t length, std::uint64_t offset)
{
    while (length > 0) {
        // A short count only advances the position and loops. A result of 0 (end of file on a
        // read), or an error other than EINTR, returns false, possibly after part of the range
        // already moved.
        ssize_t n = transfer(fd, at, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool backing_file::write_at(const void* data, std::size_t length, std::uint64_t offset) const
{
    return fd_ >= 0 && offset + length <= size_ &&
           transfer_all(::pwrite, fd_, static_cast<const std::byte*>(data), length, offset);
}

bool backing_file::read_at(void* data, std::size_t length, std::uint64_t offset) const
{
    return fd_ >= 0 && offset + length <= size_ &&
           transfer_all(::pread, fd_, static_cast<std::byte*>(data), length, offset);
}

bool backing_file::sync_data() const
{
    return fd_ >= 0 && ::fdatasync(fd_) == 0;
}

std::int64_t backing_file::free_bytes() const
{
    struct statvfs info {};
    if (fd_ < 0 || ::fstatvfs(fd_, &info) != 0)
        return -1;
    // f_bavail counts blocks free to unprivileged users, in units of f_frsize; for example, 1000
    // blocks of 4096 bytes give 4,096,000.
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}
