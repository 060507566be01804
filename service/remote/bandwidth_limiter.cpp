#include "service/remote/bandwidth_limiter.hpp"

#include "platform/tick.hpp"
#include "service/remote/thread_cancel.hpp"

namespace {

thread_local bandwidth_limiter* current_limiter = nullptr;

// a * b / c rounded half away from zero, in 64 bits (c > 0).
std::uint32_t mul_div(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    const std::uint64_t p = std::uint64_t(a) * b;
    const std::uint64_t q = (p + c / 2) / c;
    return q > 0xFFFFFFFEu ? 0xFFFFFFFEu : std::uint32_t(q);
}

// The throttle's sleep ends early once the thread's cancel event is set (service stop), so a very
// low rate cannot hold a reader, and every reader queued behind its lock, past the stop.
void cancellable_sleep(std::uint32_t ms) { get_thread_cancel_event().wait(ms); }

}  // namespace

bandwidth_limiter::bandwidth_limiter(std::uint32_t window_ms, std::uint32_t limit, sleeper sleep)
    : window_(window_ms), limit_(limit == 0 ? 1 : limit), sleep_(sleep ? std::move(sleep) : cancellable_sleep) {}

std::unique_ptr<bandwidth_limiter> bandwidth_limiter::for_rate(std::uint32_t rate) {
    if (rate == 0) return nullptr;
    return std::make_unique<bandwidth_limiter>(500, rate / 2);
}

void bandwidth_limiter::consume(std::uint32_t n) {
    std::uint32_t wait = 0;
    {
        std::lock_guard guard(lock_);
        const std::uint32_t now = platform::tick_count();
        if (sum_ >= limit_) {
            // Signed age: a sample dated at the end of a wait still running lies in the future.
            while (!samples_.empty() &&
                   static_cast<std::int32_t>(now - samples_.front().tick) >= static_cast<std::int32_t>(window_)) {
                sum_ -= samples_.front().bytes;
                samples_.pop_front();
            }
            if (sum_ > limit_) wait = mul_div(sum_ - limit_, window_, limit_);
        }
        // The bytes count from the end of the caller's wait, as if it slept before taking them.
        sum_ += n;
        samples_.push_back({now + wait, n});
    }
    // Without the lock: the drive's other readers compute their own waits meanwhile.
    if (wait > 0) sleep_(wait);
}

bandwidth_limiter* set_thread_limiter(bandwidth_limiter* limiter) {
    current_limiter = limiter;
    return limiter;
}

bandwidth_limiter* thread_limiter() { return current_limiter; }

void throttle_hook(std::uint32_t n) {
    if (current_limiter) current_limiter->consume(n);
}
