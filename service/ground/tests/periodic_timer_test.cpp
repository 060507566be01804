#include "service/ground/periodic_timer.hpp"
#include "service/ground/service_thread.hpp"
#include "service/ground/thread_exit_hooks.hpp"
#include "service/ground/work_queue.hpp"

#include "platform/event.hpp"
#include "platform/tick.hpp"
#include "platform/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using platform::event;
using platform::infinite;
using platform::sleep_ms;
using platform::wait_io_completion;

TEST(WorkQueue, EventIsSetWhileJobsWaitAndJobsRunInOrder)
{
    work_queue q;
    std::vector<int> ran;
    auto routine = [](void* arg) { static_cast<std::vector<int>*>(arg)->push_back(static_cast<int>(static_cast<std::vector<int>*>(arg)->size())); };
    EXPECT_FALSE(q.ready().is_set());
    EXPECT_FALSE(q.run_one());
    q.push({routine, &ran});
    q.push({routine, &ran});
    EXPECT_TRUE(q.ready().is_set());
    EXPECT_TRUE(q.run_one());
    EXPECT_TRUE(q.ready().is_set()) << "one job left";
    EXPECT_TRUE(q.run_one());
    EXPECT_FALSE(q.ready().is_set());
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
}

// The test thread plays the service thread (it owns the timers and runs their APCs); a worker
// drains the queue as the drive manager's workers do. Time is the fake tick.
class PeriodicTimer : public ::testing::Test {
protected:
    void start_worker()
    {
        worker_ = std::thread([this] {
            for (;;) {
                const auto r = platform::wait_any({&queue_.ready(), &stop_}, infinite);
                if (r != 0)
                    return;
                queue_.run_one();
            }
        });
    }
    void TearDown() override
    {
        stop_.set();
        if (worker_.joinable())
            worker_.join();
        // Let release APCs and left-over jobs (of stopped timers) run so nothing leaks.
        while (sleep_ms(0, true) == wait_io_completion) {
        }
        while (queue_.run_one()) {
        }
    }
    // Runs the service thread's pending APCs (arming, expiry, release).
    void service_turn()
    {
        while (sleep_ms(0, true) == wait_io_completion) {
        }
    }

    platform::scoped_fake_tick tick_{5000};
    work_queue queue_;
    event stop_{true, false};
    std::thread worker_;
    platform::apc_target self_ = platform::apc_target::current();
};

TEST_F(PeriodicTimer, JobsRunOnAWorkerOncePerExpiry)
{
    start_worker();
    std::atomic<int> calls{0};
    std::thread::id ran_on;
    event called(false, false);
    auto t = std::make_unique<periodic_timer>(100, [&] {
        ran_on = std::this_thread::get_id();
        ++calls;
        called.set();
    }, queue_, self_);
    service_turn(); // arms
    tick_.advance(99);
    service_turn();
    EXPECT_FALSE(called.wait(0));
    tick_.advance(1);
    service_turn();
    ASSERT_TRUE(called.wait(5000));
    EXPECT_NE(ran_on, std::this_thread::get_id());
    tick_.advance(100);
    service_turn();
    ASSERT_TRUE(called.wait(5000));
    EXPECT_EQ(calls.load(), 2);
    t.reset();
}

TEST_F(PeriodicTimer, MissedPeriodsFoldIntoOneJob)
{
    int calls = 0;
    auto t = std::make_unique<periodic_timer>(10, [&] { ++calls; }, queue_, self_);
    service_turn();
    tick_.advance(55); // five periods while the service thread was busy
    service_turn();
    EXPECT_EQ(queue_.size(), 1u);
    tick_.advance(10); // nobody drained the queue: still one job for this timer
    service_turn();
    EXPECT_EQ(queue_.size(), 1u);
    std::thread([&] { queue_.run_one(); }).join();
    EXPECT_EQ(calls, 1);
    tick_.advance(10);
    service_turn();
    EXPECT_EQ(queue_.size(), 1u);
    t.reset();
}

TEST_F(PeriodicTimer, StoppedBeforeArmingNeverFiresAndIsFreed)
{
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    bool called = false;
    auto t = std::make_unique<periodic_timer>(10, [&called, token] { called = true; }, queue_, self_);
    token.reset();
    t.reset();
    EXPECT_FALSE(alive.expired()) << "the queued arming still needs the state";
    service_turn();
    EXPECT_TRUE(alive.expired());
    tick_.advance(100);
    service_turn();
    EXPECT_EQ(queue_.size(), 0u);
    EXPECT_FALSE(called);
}

TEST_F(PeriodicTimer, JobQueuedBeforeTheStopSkipsTheCallbackAndFreesTheState)
{
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    bool called = false;
    auto t = std::make_unique<periodic_timer>(10, [&called, token] { called = true; }, queue_, self_);
    token.reset();
    service_turn();
    tick_.advance(10);
    service_turn();
    ASSERT_EQ(queue_.size(), 1u);
    t.reset();
    service_turn(); // the release
    EXPECT_FALSE(alive.expired()) << "the queued job holds the state";
    std::thread([&] { queue_.run_one(); }).join();
    EXPECT_FALSE(called);
    EXPECT_TRUE(alive.expired());
}

TEST_F(PeriodicTimer, CallbackMayStopItsOwnTimer)
{
    start_worker();
    std::unique_ptr<periodic_timer> t;
    std::atomic<int> calls{0};
    event stopped(true, false);
    t = std::make_unique<periodic_timer>(10, [&] {
        ++calls;
        t.reset();
        stopped.set();
    }, queue_, self_);
    service_turn();
    tick_.advance(10);
    service_turn();
    ASSERT_TRUE(stopped.wait(5000));
    for (int i = 0; i < 5; ++i) {
        tick_.advance(10);
        service_turn();
    }
    // The worker may still be finishing the job; the queue must stay empty.
    EXPECT_EQ(queue_.size(), 0u);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(PeriodicTimer, StopFromAnotherThreadWaitsForTheRunningCallback)
{
    start_worker();
    event in_callback(true, false), let_go(true, false);
    std::atomic<int> calls{0};
    auto t = std::make_unique<periodic_timer>(10, [&] {
        ++calls;
        in_callback.set();
        let_go.wait(infinite);
    }, queue_, self_);
    service_turn();
    tick_.advance(10);
    service_turn();
    ASSERT_TRUE(in_callback.wait(5000));

    event stop_returned(true, false);
    std::atomic<int> calls_at_stop{-1};
    std::thread stopper([&] {
        t.reset();
        calls_at_stop = calls.load();
        stop_returned.set();
    });
    // The stop cannot finish while the callback runs.
    EXPECT_FALSE(stop_returned.wait(50));
    // Expiries meanwhile queue a job that must not call back after the stop.
    tick_.advance(10);
    service_turn();
    let_go.set();
    ASSERT_TRUE(stop_returned.wait(5000));
    stopper.join();
    for (int i = 0; i < 5; ++i) {
        tick_.advance(10);
        service_turn();
    }
    // Drain whatever the worker has not run yet, then check.
    while (queue_.size() != 0)
        std::this_thread::yield();
    stop_.set();
    worker_.join();
    // A job that took the lock before the stop may have called back once more; none after it.
    EXPECT_GE(calls_at_stop.load(), 1);
    EXPECT_EQ(calls.load(), calls_at_stop.load());
}

TEST_F(PeriodicTimer, GlobalServiceThreadAndQueueAreUsedByDefault)
{
    set_service_thread(self_);
    int calls = 0;
    auto t = std::make_unique<periodic_timer>(10, [&] { ++calls; });
    service_turn();
    tick_.advance(10);
    service_turn();
    ASSERT_EQ(service_work_queue().size(), 1u);
    std::thread([] { service_work_queue().run_one(); }).join();
    EXPECT_EQ(calls, 1);
    t.reset();
    set_service_thread({});
    // Without a service thread a timer never arms, and stopping it still frees it.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    auto orphan = std::make_unique<periodic_timer>(10, [token] {});
    token.reset();
    orphan.reset();
    EXPECT_TRUE(alive.expired());
}

TEST(ThreadExitHooksInTheService, RunAtThreadEnd)
{
    std::vector<int> ran;
    std::thread([&] {
        add_thread_exit_hook([&] { ran.push_back(1); });
        add_thread_exit_hook([&] { ran.push_back(2); });
    }).join();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}
