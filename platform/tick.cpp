/*
 * Keeps one process-wide tick: a pair of atomics hold whether a fake clock is active and its
 * value, and tick_count returns the fake value while active, otherwise CLOCK_MONOTONIC in
 * milliseconds truncated to 32 bits. scoped_fake_tick stores its start before raising the flag, so
 * a reader that sees the flag also sees the value. advance and set move the value and then fire
 * fake timers that are due.
 */
#include "platform/tick.hpp"

#include <atomic>
#include <cassert>
#include <ctime>

namespace platform {

namespace {

std::atomic<bool> fake_active{false};
std::atomic<std::uint32_t> fake_now{0};

} // namespace

bool detail::fake_tick_active() noexcept
{
    return fake_active.load(std::memory_order_acquire);
}

std::uint32_t tick_count() noexcept
{
    if (fake_active.load(std::memory_order_acquire))
        return fake_now.load(std::memory_order_acquire);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The sum is done in 64 bits so it cannot overflow before truncation; for example 5,000,000 s
    // gives 5,000,000,000 ms, kept as 705,032,704.
    const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u
                  + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

scoped_fake_tick::scoped_fake_tick(std::uint32_t start) noexcept
{
    fake_now.store(start, std::memory_order_release);
    [[maybe_unused]] const bool was = fake_active.exchange(true, std::memory_order_acq_rel);
    // The assert checks that only one fake clock is active at a time.
    assert(!was && "only one scoped_fake_tick at a time");
}

scoped_fake_tick::~scoped_fake_tick()
{
    // Only the flag is cleared; the old fake value stays but is no longer read.
    fake_active.store(false, std::memory_order_release);
}

void scoped_fake_tick::advance(std::uint32_t ms)
{
    // fetch_add returns the old value, so ms is added back; the sum wraps modulo 2^32, e.g.
    // 0xFFFFFFF0 plus 0x20 gives 0x10.
    const std::uint32_t now = fake_now.fetch_add(ms, std::memory_order_acq_rel) + ms;
    detail::advance_fake_timers(now);
}

void scoped_fake_tick::set(std::uint32_t now)
{
    fake_now.store(now, std::memory_order_release);
    detail::advance_fake_timers(now);
}

std::uint32_t scoped_fake_tick::now() const noexcept
{
    return fake_now.load(std::memory_order_acquire);
}

} // namespace platform
