// Download rate limit of a drive: a sliding window of samples {tick, bytes}. Every thread reading
// from the drive charges the same limiter, which sleeps the caller once the window holds more than
// its share. A thread only pays when the read it runs installed the limiter as its current one.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class bandwidth_limiter {
public:
    // Sleeps the calling thread for the given milliseconds; tests inject their own.
    using sleeper = std::function<void(std::uint32_t ms)>;

    // limit bytes per window_ms. A limit of 0 counts as 1: there is no zero rate to divide by.
    bandwidth_limiter(std::uint32_t window_ms, std::uint32_t limit, sleeper sleep = {});

    // The limiter of a drive with rate bytes per second: window 500 ms, limit rate / 2.
    static std::unique_ptr<bandwidth_limiter> for_rate(std::uint32_t rate);

    // Charges n bytes, then sleeps (without the lock: other readers are not held) for as long as
    // the window held more than the limit; the sleep ends when the thread's cancel event is set.
    void consume(std::uint32_t n);

    // The most a throttled read takes from the socket at once: no more than one window's
    // budget, so no single charge owes much more than a window of sleep, and the receiver of the
    // data (which may have stopped the transfer) is asked at least that often.
    std::size_t read_size() const { return limit_ < max_read_size ? limit_ : max_read_size; }
    static constexpr std::size_t max_read_size = 64 * 1024;

    std::uint32_t window() const { return window_; }
    std::uint32_t limit() const { return limit_; }

private:
    struct sample {
        std::uint32_t tick;
        std::uint32_t bytes;
    };

    std::mutex lock_;
    std::deque<sample> samples_;
    std::uint32_t sum_ = 0;
    const std::uint32_t window_;
    const std::uint32_t limit_;
    sleeper sleep_;
};

// Makes limiter (or none) the calling thread's current limiter; returns it.
bandwidth_limiter* set_thread_limiter(bandwidth_limiter* limiter);
bandwidth_limiter* thread_limiter();

// Called on the reading thread around every socket read with the bytes read; charges the thread's
// current limiter, if any.
void throttle_hook(std::uint32_t n);

// Installs a limiter on the calling thread for one read and removes it on every way out. A shared
// limiter is held for the read, so one replaced meanwhile lives until the read ends.
class scoped_thread_limiter {
public:
    explicit scoped_thread_limiter(bandwidth_limiter* limiter) { set_thread_limiter(limiter); }
    explicit scoped_thread_limiter(std::shared_ptr<bandwidth_limiter> limiter) : held_(std::move(limiter)) {
        set_thread_limiter(held_.get());
    }
    ~scoped_thread_limiter() { set_thread_limiter(nullptr); }
    scoped_thread_limiter(const scoped_thread_limiter&) = delete;
    scoped_thread_limiter& operator=(const scoped_thread_limiter&) = delete;

private:
    std::shared_ptr<bandwidth_limiter> held_;
};
