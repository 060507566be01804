/*
 * Tests waitable timers on the real tick and on a fake tick advanced by hand: signalling, manual
 * and auto reset, completions run on the setting thread during alertable waits, missed periods
 * folded into one completion, and no completion after cancel or destruction. set takes a due time
 * and a period in milliseconds, where a period of 0 makes a one-shot.
 */
#include "platform/apc.hpp"
#include "platform/event.hpp"
#include "platform/tick.hpp"
#include "platform/wait.hpp"
#include "platform/waitable_timer.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace platform;

TEST(WaitableTimer, RealTimerSignalsAndManualResetStaysSignalled)
{
    // true makes a manual-reset timer, which stays signalled after a wait.
    waitable_timer t(true);
    EXPECT_EQ(wait_any({&t}, 0), wait_timeout);
    t.set(10, 0);
    EXPECT_EQ(wait_any({&t}, 5000), 0u);
    EXPECT_EQ(wait_any({&t}, 0), 0u) << "manual reset stays signalled";
    // Setting again clears the signalled state until the new due time.
    t.set(60000, 0);
    EXPECT_EQ(wait_any({&t}, 0), wait_timeout) << "set clears the signalled state";
    t.cancel();

    waitable_timer a(false);
    a.set(0, 0);
    EXPECT_EQ(wait_any({&a}, 5000), 0u);
    EXPECT_EQ(wait_any({&a}, 0), wait_timeout) << "auto reset taken by the wait";
}

TEST(WaitableTimer, CompletionRunsOnTheSettingThreadInAlertableWaits)
{
    waitable_timer t;
    std::thread::id ran_on;
    int runs = 0;
    t.set(5, 5, [&] {
        ran_on = std::this_thread::get_id();
        ++runs;
    });
    // The alertable sleep runs the queued completion on this thread and returns
    // wait_io_completion.
    EXPECT_EQ(sleep_ms(5000, true), wait_io_completion);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_GE(runs, 1);
    t.cancel();
    const int after_cancel = runs;
    sleep_ms(30, true);
    EXPECT_EQ(runs, after_cancel);
}

class FakeTimer : public ::testing::Test {
protected:
    // Each test runs on the fake tick starting at 1000, so timers fire only when the test advances
    // it.
    scoped_fake_tick tick{1000};
};

TEST_F(FakeTimer, FiresOnlyWhenTheFakeTickReachesItsDueTime)
{
    waitable_timer t(false);
    t.set(100, 0);
    tick.advance(99);
    EXPECT_EQ(wait_any({&t}, 0), wait_timeout);
    tick.advance(1);
    EXPECT_EQ(wait_any({&t}, 0), 0u);
    tick.advance(1000);
    EXPECT_EQ(wait_any({&t}, 0), wait_timeout) << "one-shot";
}

TEST_F(FakeTimer, MissedPeriodsFoldIntoOneCompletion)
{
    waitable_timer t;
    int runs = 0;
    t.set(10, 10, [&] { ++runs; });
    // Due times 10, 20, 30, 40 and 50 all pass while no alertable wait runs, yet only one
    // completion is queued.
    tick.advance(55); // five periods while this thread was busy
    EXPECT_EQ(sleep_ms(0, true), wait_io_completion);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sleep_ms(0, true), wait_timeout);
    tick.advance(4); // 59: next due 60
    EXPECT_EQ(sleep_ms(0, true), wait_timeout);
    tick.advance(1);
    // The next due time is 60, counted from the period grid rather than from when the completion
    // ran.
    EXPECT_EQ(sleep_ms(0, true), wait_io_completion);
    EXPECT_EQ(runs, 2);
}

TEST_F(FakeTimer, CompletionNeverRunsAfterCancelOrDestruction)
{
    int runs = 0;
    {
        waitable_timer t;
        t.set(10, 10, [&] { ++runs; });
        tick.advance(10);
        // Destroyed from another thread while an expiry is pending here.
        std::thread([&] { t.cancel(); }).join();
        EXPECT_EQ(sleep_ms(0, true), wait_timeout);
        t.set(10, 10, [&] { ++runs; });
        tick.advance(10);
    }
    EXPECT_EQ(sleep_ms(0, true), wait_timeout);
    tick.advance(100);
    EXPECT_EQ(sleep_ms(0, true), wait_timeout);
    EXPECT_EQ(runs, 0);
}

TEST_F(FakeTimer, CompletionMayDestroyAnotherTimerOfTheSameThread)
{
    auto victim = std::make_unique<waitable_timer>();
    waitable_timer killer;
    int victim_runs = 0;
    // Both due at the same tick; whichever runs first, the victim must not run after its end.
    victim->set(10, 0, [&] { ++victim_runs; });
    killer.set(10, 0, [&] { victim.reset(); });
    tick.advance(10);
    // Drains every queued completion; the victim may run before the killer destroys it, but never
    // after.
    while (sleep_ms(0, true) == wait_io_completion) {
    }
    EXPECT_FALSE(victim);
    EXPECT_LE(victim_runs, 1);
}
