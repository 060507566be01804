#include "platform/apc.hpp"
#include "platform/event.hpp"
#include "platform/thread_exit.hpp"
#include "platform/wait.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace platform;

TEST(Apc, AlertableWaitRunsQueuedApcsInOrder)
{
    std::vector<int> ran;
    apc_target self = apc_target::current();
    EXPECT_TRUE(self.is_current_thread());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(self.queue([&ran, i] { ran.push_back(i); }));

    event e(true, false);
    // A plain wait leaves them queued.
    EXPECT_EQ(e.wait(0), false);
    EXPECT_EQ(sleep_ms(0, false), wait_timeout);
    EXPECT_TRUE(ran.empty());

    EXPECT_EQ(wait_any({&e}, infinite, true), wait_io_completion);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sleep_ms(0, true), wait_timeout) << "nothing left to run";
}

TEST(Apc, ReadyObjectWinsOverPendingApc)
{
    bool ran = false;
    apc_target::current().queue([&] { ran = true; });
    event e(true, true);
    EXPECT_EQ(wait_any({&e}, 0, true), 0u);
    EXPECT_FALSE(ran);
    EXPECT_EQ(sleep_ms(0, true), wait_io_completion);
    EXPECT_TRUE(ran);
}

TEST(Apc, QueuedFromAnotherThreadWakesTheAlertableWait)
{
    apc_target main = apc_target::current();
    std::thread::id ran_on;
    std::thread other([&] {
        EXPECT_FALSE(main.is_current_thread());
        main.queue([&] { ran_on = std::this_thread::get_id(); });
    });
    EXPECT_EQ(sleep_ms(5000, true), wait_io_completion);
    other.join();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Apc, ApcMayWaitAlertablyItself)
{
    std::vector<int> ran;
    apc_target self = apc_target::current();
    self.queue([&] {
        ran.push_back(1);
        self.queue([&] { ran.push_back(3); });
        // Re-entrant: the inner wait runs the APC queued just now.
        EXPECT_EQ(sleep_ms(0, true), wait_io_completion);
        ran.push_back(2);
    });
    EXPECT_EQ(sleep_ms(0, true), wait_io_completion);
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 2}));
}

TEST(Apc, AnApcWaitingAlertablyRunsTheApcsQueuedBehindIt)
{
    // Both are queued before either runs; the first waits for what the second does.
    std::vector<int> ran;
    platform::event second_ran(true, false);
    apc_target self = apc_target::current();
    self.queue([&] {
        ran.push_back(1);
        EXPECT_EQ(wait_any({&second_ran}, 2000, true), wait_io_completion);
        EXPECT_TRUE(second_ran.is_set()) << "the APC queued behind did not run in the inner wait";
        ran.push_back(3);
    });
    self.queue([&] {
        ran.push_back(2);
        second_ran.set();
    });
    EXPECT_EQ(sleep_ms(0, true), wait_io_completion);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(Apc, QueueingToAnEndedThreadFails)
{
    apc_target target;
    EXPECT_FALSE(target.queue([] {}));
    std::thread t([&] { target = apc_target::current(); });
    t.join();
    ASSERT_TRUE(target);
    EXPECT_FALSE(target.queue([] {}));
}

// Thread-exit hooks run in thread-local destructors, possibly after the mailbox's own: an
// alertable wait there must still work, and queueing to the ending thread must fail.
TEST(Apc, AlertableWaitInLateThreadExitCodeIsSafe)
{
    std::size_t late_wait = 0;
    bool late_queue = true;
    std::thread t([&] {
        platform::add_thread_exit_hook([&] {
            late_wait = sleep_ms(0, true);
            late_queue = apc_target::current().queue([] {});
        });
        // The mailbox is made after the hook list, so it is destroyed before the hooks run.
        EXPECT_EQ(sleep_ms(0, true), wait_timeout);
    });
    t.join();
    EXPECT_EQ(late_wait, wait_timeout);
    EXPECT_FALSE(late_queue);
}
