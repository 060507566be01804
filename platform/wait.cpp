#include "platform/wait.hpp"

#include "platform/apc.hpp"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

namespace platform {

namespace {

using clock = std::chrono::steady_clock;

// Milliseconds left until the deadline for poll(); -1 waits forever.
int poll_timeout(std::uint32_t timeout_ms, clock::time_point deadline)
{
    if (timeout_ms == infinite)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

std::size_t wait_any(std::span<waitable* const> objects, std::uint32_t timeout_ms, bool alertable)
{
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms == infinite ? 0 : timeout_ms);
    std::shared_ptr<detail::apc_mailbox> box;
    std::vector<pollfd> fds(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i)
        fds[i] = {objects[i]->fd(), POLLIN, 0};
    if (alertable) {
        box = detail::current_mailbox();
        fds.push_back({detail::mailbox_alert_fd(*box), POLLIN, 0});
    }

    for (bool out_of_time = false;;) {
        // Windows index priority: the first ready object in list order wins, before any APC.
        for (std::size_t i = 0; i < objects.size(); ++i)
            if (objects[i]->try_acquire())
                return i;
        if (box && detail::mailbox_run_pending(*box))
            return wait_io_completion;
        // The look after the last poll is done, so an object readied meanwhile was still seen.
        if (out_of_time)
            return wait_timeout;

        const int timeout = poll_timeout(timeout_ms, deadline);
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "wait_any");
        out_of_time = timeout == 0;
    }
}

std::size_t wait_any(std::initializer_list<waitable*> objects, std::uint32_t timeout_ms, bool alertable)
{
    return wait_any(std::span<waitable* const>(objects.begin(), objects.size()), timeout_ms, alertable);
}

std::size_t sleep_ms(std::uint32_t timeout_ms, bool alertable)
{
    return wait_any(std::span<waitable* const>(), timeout_ms, alertable);
}

} // namespace platform
