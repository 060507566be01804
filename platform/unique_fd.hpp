/*
 * Owns at most one POSIX descriptor and closes it when reset, destroyed or overwritten by a move
 * assignment. Moves hand the number over and leave the source at -1, and release gives it up
 * without closing it.
 */
#pragma once
// Owns one file descriptor and closes it once.

#include <unistd.h>

#include <utility>

namespace platform {

class unique_fd {
public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& o) noexcept
    {
        if (this != &o)
            reset(std::exchange(o.fd_, -1));
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    // Any negative value counts as empty, so wrapping a failed eventfd() result (-1) yields a
    // false object that is never closed.
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace platform
