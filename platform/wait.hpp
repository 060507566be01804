#pragma once
// Waiting on several objects at once with the Windows rules: the first ready object in list order
// wins, a time-out is reported as such, and an alertable wait runs the calling thread's queued APCs
// (and the completions of its waitable timers) and then reports wait_io_completion.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace platform {

inline constexpr std::uint32_t infinite = 0xFFFFFFFFu;

// Results of wait_any besides the index of the object that ended the wait.
inline constexpr std::size_t wait_timeout = static_cast<std::size_t>(-1);
inline constexpr std::size_t wait_io_completion = static_cast<std::size_t>(-2);

// An object wait_any can wait on: its descriptor polls readable when it may be ready, and
// try_acquire takes it (auto-reset event, mutex) or just confirms it is ready (manual event).
// The descriptor must stop polling readable once try_acquire fails, or waits spin.
class waitable {
public:
    virtual ~waitable() = default;
    virtual int fd() const noexcept = 0;
    virtual bool try_acquire() = 0;
};

// Index of the first ready object in list order, wait_timeout, or (alertable only)
// wait_io_completion after running the calling thread's pending APCs and timer completions.
// Ready objects win over pending APCs. Throws std::system_error if poll fails.
std::size_t wait_any(std::span<waitable* const> objects, std::uint32_t timeout_ms, bool alertable = false);
std::size_t wait_any(std::initializer_list<waitable*> objects, std::uint32_t timeout_ms, bool alertable = false);

// Sleeps up to timeout_ms; an alertable sleep ends early with wait_io_completion once APCs ran
// (timeout 0 just runs whatever is pending). Returns wait_timeout otherwise.
std::size_t sleep_ms(std::uint32_t timeout_ms, bool alertable = false);

} // namespace platform
