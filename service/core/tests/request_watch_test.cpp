// The watch over the requests the workers serve: past the driver's bound a request's server waits
// are cancelled, again after a new transfer resets the event, and never for a request within it.

#include "service/core/request_watch.hpp"
#include "service/remote/thread_cancel.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(request_watch, a_request_past_the_drivers_bound_has_its_server_waits_cancelled)
{
    request_watch watch(200ms);
    // A worker of its own: the cancel event belongs to the serving thread.
    std::thread worker([&] {
        platform::event& cancel = get_thread_cancel_event();
        {
            const request_watch::served quick(watch);
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_FALSE(cancel.is_set()) << "a request within the bound was cancelled";
        {
            const request_watch::served slow(watch);
            EXPECT_FALSE(cancel.is_set());
            EXPECT_TRUE(cancel.wait(10000)) << "the bound passed without a cancel";
            reset_cancel_event(cancel); // what a new transfer does
            EXPECT_TRUE(cancel.wait(10000)) << "a transfer started late is not cancelled";
        }
        EXPECT_FALSE(cancel.is_set()) << "the cancel outlived its request";
        {
            const request_watch::served next(watch);
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(cancel.is_set()) << "the next request starts cancelled";
        }
    });
    worker.join();
}

// The watch sleeps until the earliest deadline it knows; a request with an earlier one (a shorter
// bound set meanwhile) is watched all the same, and the long one is left alone.
TEST(request_watch, a_request_due_before_the_one_the_watch_sleeps_for_is_still_cancelled_in_time)
{
    request_watch watch(60s);
    std::promise<void> long_in;
    std::promise<void> short_done;
    std::thread long_worker([&, done = short_done.get_future()] {
        const request_watch::served slow(watch);
        long_in.set_value();
        done.wait();
        EXPECT_FALSE(get_thread_cancel_event().is_set()) << "a request within its bound was cancelled";
    });
    long_in.get_future().wait();
    std::this_thread::sleep_for(50ms); // the watch now sleeps for the long request
    watch.set_bound(200ms);
    std::thread short_worker([&] {
        platform::event& cancel = get_thread_cancel_event();
        const request_watch::served quick(watch);
        EXPECT_TRUE(cancel.wait(10000)) << "the watch slept past the shorter deadline";
    });
    short_worker.join();
    short_done.set_value();
    long_worker.join();
}

// An idle watch sleeps up to one bound; a bound made shorter meanwhile, or a request whose deadline
// comes before that, still gets its cancel in time.
TEST(request_watch, a_shorter_bound_set_while_idle_is_kept)
{
    request_watch watch(3600s);
    std::this_thread::sleep_for(20ms); // the watch asleep for the long bound
    watch.set_bound(100ms);
    std::thread worker([&] {
        platform::event& cancel = get_thread_cancel_event();
        const request_watch::served slow(watch);
        EXPECT_TRUE(cancel.wait(10000)) << "the shorter bound passed without a cancel";
    });
    worker.join();
}

} // namespace
