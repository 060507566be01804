#pragma once
// Waitable timers: a timerfd, or while a scoped_fake_tick lives, a timer on the fake tick.
// A timer given a completion queues it to the thread that set it: the completion runs in that
// thread's alertable waits, once per expiry however many periods went by meanwhile.

#include "platform/wait.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class waitable_timer final : public waitable {
public:
    // A manual-reset timer stays signalled after expiry until set again; an auto-reset timer is
    // taken by the wait that sees it.
    explicit waitable_timer(bool manual_reset = true);
    // Cancels the timer. A completion already running on its thread may still finish; none
    // starts afterwards. Safe from any thread.
    ~waitable_timer() override;
    waitable_timer(const waitable_timer&) = delete;
    waitable_timer& operator=(const waitable_timer&) = delete;

    // First expiry due_ms from now, then every period_ms (0: once). Clears the signalled state.
    // A completion consumes each expiry itself, so waiting on such a timer is pointless.
    void set(std::uint32_t due_ms, std::uint32_t period_ms, std::function<void()> completion = {});
    // Disarms the timer and drops its completion; safe from any thread.
    void cancel();

    int fd() const noexcept override;
    bool try_acquire() override;

    struct core;

private:
    std::shared_ptr<core> core_;
};

} // namespace platform
