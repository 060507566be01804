/*
 * Implements event on a non-blocking eventfd whose counter mirrors set_ under mu_: set writes 1
 * only when the event was clear, and reset or an auto-reset take reads it back to 0, so polling
 * the descriptor sees it readable exactly while the event is set.
 */
#include "platform/event.hpp"

#include <sys/eventfd.h>

#include <cerrno>
#include <system_error>

namespace platform {

event::event(bool manual_reset, bool initially_set)
    : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , manual_(manual_reset)
{
    if (!fd_)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    if (initially_set)
        set();
}

void event::set()
{
    std::lock_guard lk(mu_);
    if (set_)
        return;
    set_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

void event::reset()
{
    std::lock_guard lk(mu_);
    if (!set_)
        return;
    set_ = false;
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(fd_.get(), &count, sizeof count);
}

bool event::is_set() const
{
    std::lock_guard lk(mu_);
    return set_;
}

bool event::try_acquire()
{
    std::lock_guard lk(mu_);
    if (!set_)
        return false;
    if (!manual_) {
        set_ = false;
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(fd_.get(), &count, sizeof count);
    }
    return true;
}

bool event::wait(std::uint32_t timeout_ms)
{
    // True only when wait_any returns 0, the index of the one waitable passed; any other result,
    // such as a timeout, gives false.
    return wait_any({this}, timeout_ms) == 0;
}

} // namespace platform
