#include "service/remote/bandwidth_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/tick.hpp"

namespace {

// Sleeps by advancing the fake tick, and records each sleep.
struct fake_sleep {
    platform::scoped_fake_tick& tick;
    std::vector<std::uint32_t> sleeps;
    bandwidth_limiter::sleeper fn() {
        return [this](std::uint32_t ms) {
            sleeps.push_back(ms);
            tick.advance(ms);
        };
    }
};

}  // namespace

TEST(BandwidthLimiter, RateGivesHalfSecondWindows) {
    EXPECT_EQ(bandwidth_limiter::for_rate(0), nullptr);
    const struct {
        std::uint32_t rate, limit;
    } cases[] = {{1000, 500}, {200000, 100000}, {3, 1}, {1, 1}, {2, 1}};
    for (const auto& c : cases) {
        auto l = bandwidth_limiter::for_rate(c.rate);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->window(), 500u);
        EXPECT_EQ(l->limit(), c.limit) << c.rate;
    }
}

TEST(BandwidthLimiter, SleepsForTheExcessOverTheWindow) {
    platform::scoped_fake_tick tick(1000);
    fake_sleep s{tick, {}};
    bandwidth_limiter l(500, 500, s.fn());
    l.consume(16384);  // below the limit: passes at once
    EXPECT_TRUE(s.sleeps.empty());
    tick.advance(100);
    l.consume(16384);  // the first sample is younger than the window
    ASSERT_EQ(s.sleeps.size(), 1u);
    EXPECT_EQ(s.sleeps[0], 15884u);
}

TEST(BandwidthLimiter, OldSamplesGoAfterAPause) {
    platform::scoped_fake_tick tick(0xFFFFFF00u);  // across the 32-bit wrap
    fake_sleep s{tick, {}};
    bandwidth_limiter l(500, 1000, s.fn());
    l.consume(800);
    l.consume(800);
    EXPECT_TRUE(s.sleeps.empty());  // sum was below the limit when the second came
    tick.advance(600);
    l.consume(100);  // sum >= limit: both old samples drop, nothing to wait for
    EXPECT_TRUE(s.sleeps.empty());
    tick.advance(10);
    l.consume(2000);  // sum 100 < limit
    tick.advance(10);
    l.consume(10);  // sum 2100 > 1000 with young samples: MulDiv(1100, 500, 1000) = 550
    ASSERT_EQ(s.sleeps.size(), 1u);
    EXPECT_EQ(s.sleeps[0], 550u);
}

TEST(BandwidthLimiter, RateOneNeitherDividesByZeroNorWaitsUnbounded) {
    platform::scoped_fake_tick tick(0);
    fake_sleep s{tick, {}};
    auto made = bandwidth_limiter::for_rate(1);
    bandwidth_limiter l(made->window(), made->limit(), s.fn());
    l.consume(1);
    l.consume(1);
    l.consume(1);
    ASSERT_EQ(s.sleeps.size(), 1u);
    EXPECT_EQ(s.sleeps[0], 500u);  // one byte over a one-byte window: one window
}

TEST(BandwidthLimiter, TwoDrivesHaveIndependentBudgets) {
    platform::scoped_fake_tick tick(0);
    fake_sleep a{tick, {}}, b{tick, {}};
    bandwidth_limiter la(500, 100, a.fn()), lb(500, 100, b.fn());
    la.consume(1000);
    la.consume(1000);
    lb.consume(1000);
    EXPECT_EQ(a.sleeps.size(), 1u);
    EXPECT_TRUE(b.sleeps.empty());
}

TEST(BandwidthLimiter, OnlyTheInstalledLimiterIsCharged) {
    platform::scoped_fake_tick tick(0);
    fake_sleep s{tick, {}};
    bandwidth_limiter l(500, 100, s.fn());
    throttle_hook(5000);  // no limiter on this thread
    {
        scoped_thread_limiter on(&l);
        EXPECT_EQ(thread_limiter(), &l);
        throttle_hook(5000);
        throttle_hook(5000);
    }
    EXPECT_EQ(thread_limiter(), nullptr);
    throttle_hook(5000);
    ASSERT_EQ(s.sleeps.size(), 1u);
    EXPECT_EQ(s.sleeps[0], 24500u);  // MulDiv(4900, 500, 100)
}

TEST(BandwidthLimiter, ThreadsReadingOneDriveShareItsBudget) {
    platform::scoped_fake_tick tick(0);
    fake_sleep s{tick, {}};
    bandwidth_limiter l(500, 100, s.fn());
    auto reader = [&] {
        scoped_thread_limiter on(&l);
        throttle_hook(1000);
    };
    std::thread(reader).join();
    EXPECT_TRUE(s.sleeps.empty());
    std::thread(reader).join();  // another thread pays for the first one's bytes
    ASSERT_EQ(s.sleeps.size(), 1u);
    EXPECT_EQ(s.sleeps[0], 4500u);
}

TEST(BandwidthLimiter, ASleepingReaderDoesNotHoldTheOthers) {
    // The first sleep blocks until released; a second reader must still get through the limiter.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> sleeps{0};
    bandwidth_limiter l(500, 100, [&](std::uint32_t) {
        if (sleeps++ == 0) released.wait();
    });
    l.consume(1000);
    auto first = std::async(std::launch::async, [&] { l.consume(1000); });
    while (sleeps.load() == 0) std::this_thread::yield();
    auto second = std::async(std::launch::async, [&] { l.consume(1000); });
    // A failure shows as a wait here (bounded, so the test ends).
    const bool second_done = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    first.get();
    EXPECT_TRUE(second_done);
    EXPECT_EQ(sleeps.load(), 2);
}
