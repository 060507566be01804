/*
 * Keeps the mutex's single token in a nonblocking semaphore eventfd: a read takes the token, a
 * write returns it, and lock waits for it with no time-out through wait_any.
 */
#include "platform/waitable_mutex.hpp"

#include <sys/eventfd.h>

#include <cerrno>
#include <system_error>

namespace platform {

waitable_mutex::waitable_mutex()
    : fd_(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE))
{
    if (!fd_)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

void waitable_mutex::lock()
{
    wait_any({this}, infinite);
}

void waitable_mutex::unlock()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

bool waitable_mutex::try_acquire()
{
    std::uint64_t token = 0;
    // With the counter at zero the nonblocking read fails, giving false.
    return ::read(fd_.get(), &token, sizeof token) == static_cast<ssize_t>(sizeof token);
}

} // namespace platform
