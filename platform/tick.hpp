#pragma once
// The one 32-bit millisecond tick of the system (it wraps after ~49.7 days). Tests replace it with
// a fake clock they advance by hand; the fake is process-wide so worker threads see it too.

#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start on CLOCK_MONOTONIC, truncated to 32 bits, or the fake
// tick while a scoped_fake_tick lives.
std::uint32_t tick_count() noexcept;

// Replaces tick_count() for its lifetime, and the clock of waitable timers made meanwhile.
// Only one may live at a time.
class scoped_fake_tick {
public:
    explicit scoped_fake_tick(std::uint32_t start = 0) noexcept;
    ~scoped_fake_tick();
    scoped_fake_tick(const scoped_fake_tick&) = delete;
    scoped_fake_tick& operator=(const scoped_fake_tick&) = delete;

    void advance(std::uint32_t ms);
    void set(std::uint32_t now);
    std::uint32_t now() const noexcept;
};

namespace detail {
// Waitable timers made while the fake tick lives run on it (advance() fires those due).
bool fake_tick_active() noexcept;
void advance_fake_timers(std::uint32_t now);
} // namespace detail

} // namespace platform
