// Service stop: its own test program, because the stop cannot be undone in a process.
#include "service/remote/thread_cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service/remote/transfer_op.hpp"
#include "test_connection.hpp"

TEST(ThreadCancelStop, StopSetsEveryEventForGood) {
    // A thread that ended before the stop must be out of the registry (its event is gone).
    std::thread([] { get_thread_cancel_event(); }).join();

    std::mutex m;
    std::condition_variable cv;
    bool ready = false, stopped = false;
    bool worker_saw_stop = false;
    std::thread worker([&] {
        platform::event& ev = get_thread_cancel_event();
        {
            std::unique_lock lock(m);
            ready = true;
            cv.notify_all();
            cv.wait(lock, [&] { return stopped; });
        }
        worker_saw_stop = ev.wait(5000);
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return ready; });
    }
    EXPECT_FALSE(service_stopping());
    cancel_all_thread_events();
    {
        std::lock_guard lock(m);
        stopped = true;
        cv.notify_all();
    }
    worker.join();
    EXPECT_TRUE(worker_saw_stop);
    EXPECT_TRUE(service_stopping());

    // A transfer started after the stop cannot clear it, and a record that was cancelled leaves it set.
    test_connection conn;
    platform::event& ev = get_thread_cancel_event();
    EXPECT_TRUE(ev.is_set());
    {
        transfer_op op("/after-stop", 0, 1, op_read, *conn.get_op_list(), ev, 0);
        EXPECT_TRUE(ev.is_set());
        op.cancel();
    }
    EXPECT_TRUE(ev.is_set());

    // A thread that first asks after the stop gets a set event.
    bool late = false;
    std::thread([&] { late = get_thread_cancel_event().is_set(); }).join();
    EXPECT_TRUE(late);
}
