#include "platform/tick.hpp"

#include <gtest/gtest.h>

#include <thread>

TEST(Tick, RealTickAdvancesInMilliseconds)
{
    const std::uint32_t a = platform::tick_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint32_t elapsed = platform::tick_count() - a;
    EXPECT_GE(elapsed, 19u);
    EXPECT_LT(elapsed, 5000u);
}

TEST(Tick, FakeTickIsSeenByEveryThreadAndWraps)
{
    {
        platform::scoped_fake_tick fake(0xFFFFFFF0u);
        EXPECT_EQ(platform::tick_count(), 0xFFFFFFF0u);
        fake.advance(0x20);
        std::uint32_t seen = 0;
        std::thread([&] { seen = platform::tick_count(); }).join();
        EXPECT_EQ(seen, 0x10u);
        // Elapsed time across the wrap is still the unsigned difference.
        EXPECT_EQ(seen - 0xFFFFFFF0u, 0x20u);
        fake.set(5);
        EXPECT_EQ(platform::tick_count(), 5u);
    }
    // Back to the real clock: far from the fake value most of the time is not checkable, but
    // two real reads must move forward together.
    const std::uint32_t a = platform::tick_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(platform::tick_count() - a, 4u);
}
