/*
 * Checks that thread exit hooks run after the thread body, in the order they were added, including
 * a hook added by another hook while they run, and that a thread which added none runs none. Also
 * checks that critical_section lets its owner enter again while keeping other threads out.
 */
#include "platform/critical_section.hpp"
#include "platform/thread_exit.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

TEST(ThreadExitHooks, RunFirstAddedFirstWhenTheThreadEnds)
{
    std::mutex mu;
    std::vector<std::string> ran;
    auto log = [&](std::string s) {
        std::lock_guard lk(mu);
        ran.push_back(std::move(s));
    };
    std::thread t([&] {
        platform::add_thread_exit_hook([&] { log("first"); });
        platform::add_thread_exit_hook([&] {
            log("second");
            // Appended while the list is being run, and it still runs last, because the list is
            // walked by index until it ends.
            platform::add_thread_exit_hook([&] { log("added late"); });
        });
        log("body");
    });
    t.join();
    EXPECT_EQ(ran, (std::vector<std::string>{"body", "first", "second", "added late"}));

    ran.clear();
    std::thread([] {}).join();
    EXPECT_TRUE(ran.empty()) << "a thread without hooks runs none";
}

TEST(CriticalSection, TheOwnerMayEnterAgain)
{
    platform::critical_section cs;
    std::lock_guard a(cs);
    std::lock_guard b(cs);
    bool other_got_it = true;
    // try_lock from another thread must fail while this thread holds the section, even twice over.
    std::thread([&] { other_got_it = cs.try_lock(); }).join();
    EXPECT_FALSE(other_got_it);
}
