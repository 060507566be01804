/*
 * Tests events, wait_any over several waitables, and a mutex that can join such waits. An event
 * takes manual-reset then initial state; wait_any returns the index of the object it took or
 * wait_timeout, and taking an auto-reset event or a mutex consumes it. Waits are checked at
 * timeout 0, at short finite timeouts and with infinite while another thread signals. The last
 * test shows a deadline holding even when an object's descriptor stays readable but it can never
 * be taken.
 */
#include "platform/event.hpp"
#include "platform/wait.hpp"
#include "platform/waitable_mutex.hpp"

#include <gtest/gtest.h>

#include <sys/eventfd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

TEST(Event, ManualResetStaysSetUntilReset)
{
    event e(true, false);
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(e.wait(0));
    e.set();
    // Setting an event that is already set has no further effect.
    e.set();
    EXPECT_TRUE(e.wait(0));
    EXPECT_TRUE(e.wait(0));
    EXPECT_TRUE(e.is_set());
    e.reset();
    EXPECT_FALSE(e.wait(0));
    event initially(true, true);
    EXPECT_TRUE(initially.wait(0));
}

TEST(Event, AutoResetReleasesOneWaiter)
{
    // Auto-reset and initially set: the first wait takes the signal and clears it.
    event e(false, true);
    EXPECT_TRUE(e.wait(0));
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(e.wait(0));

    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // Each waiter gives up after 300 ms, so the two not released end with a timeout.
            if (e.wait(300))
                ++woke;
        });
    // The pause lets all three waiters block before the set; one set must release exactly one of
    // them.
    std::this_thread::sleep_for(30ms);
    e.set();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woke.load(), 1);
}

TEST(WaitAny, FirstReadyObjectInListOrderWins)
{
    // b is auto-reset; a and c are manual-reset.
    event a(true, false), b(false, false), c(true, false);
    std::array<waitable*, 3> list{&a, &b, &c};
    c.set();
    b.set();
    // b is at index 1, so it wins over c at index 2 although c was set first: list order decides,
    // not set order.
    EXPECT_EQ(wait_any(list, 0), 1u);
    EXPECT_FALSE(b.is_set()) << "auto-reset taken by the wait";
    EXPECT_EQ(wait_any(list, 0), 2u);
    a.set();
    EXPECT_EQ(wait_any(list, infinite), 0u);
    // The wait returned on a, so manual-reset c was left untouched.
    EXPECT_TRUE(c.is_set());
}

TEST(WaitAny, TimesOutAndWakesOnLaterSet)
{
    event a(true, false), b(true, false);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_any({&a, &b}, 50), wait_timeout);
    // 49 ms rather than 50 allows for the clock's rounding in the comparison.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 49ms);

    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        b.set();
    });
    EXPECT_EQ(wait_any({&a, &b}, infinite), 1u);
    setter.join();
}

TEST(WaitableMutex, ExcludesAndJoinsMultiObjectWaits)
{
    waitable_mutex m;
    event stop(true, false);
    EXPECT_TRUE(m.try_lock());
    EXPECT_FALSE(m.try_lock());
    EXPECT_EQ(wait_any({&m, &stop}, 10), wait_timeout);
    m.unlock();
    // A wait that returns the mutex's index has taken ownership of it.
    EXPECT_EQ(wait_any({&m, &stop}, 10), 0u);
    // Held now by the wait: a second take fails until unlock.
    EXPECT_FALSE(m.try_lock());
    m.unlock();

    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                std::lock_guard lk(m);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    // 4 threads times 500 increments gives 2000 only if every increment held the mutex alone.
    EXPECT_EQ(counter, 2000);
}

// A descriptor that polls readable for an object that cannot be taken (another thread keeps
// winning it) must still let the wait time out.
TEST(WaitAny, ReadableButUntakableObjectStillTimesOut)
{
    struct always_taken final : waitable {
        // An eventfd made with a count of 1 always polls readable, while try_acquire always
        // refuses, so the wait must loop yet still honour its deadline.
        unique_fd fd_{::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK)};
        int fd() const noexcept override { return fd_.get(); }
        bool try_acquire() override { return false; }
    } busy;
    event later(true, false);
    EXPECT_EQ(wait_any({&busy, &later}, 0), wait_timeout);
    EXPECT_EQ(wait_any({&busy, &later}, 20), wait_timeout);
    later.set();
    EXPECT_EQ(wait_any({&busy, &later}, 0), 1u);
}
