#include "service/remote/dav_session_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

TEST(DavSessionPool, ReusesIdleSessionsPerHost) {
    dav_session_pool pool;
    pool.configure("127.0.0.1", 8080, "", 0, "u", "p");
    auto* a = pool.acquire_default();
    auto* b = pool.acquire_default();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);  // in use: a second session
    pool.release(a);
    EXPECT_EQ(pool.acquire_default(), a);
    auto* other = pool.acquire("127.0.0.2");
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, b);
    EXPECT_EQ(other->authorization, nullptr);  // credentials only for the login host
    EXPECT_NE(a->authorization, nullptr);
    auto* same = pool.acquire("127.0.0.1");  // the login host by name
    ASSERT_NE(same, nullptr);
    EXPECT_NE(same->authorization, nullptr);
    EXPECT_EQ(pool.acquire("bad host\r\nX: y"), nullptr);
    for (auto* e : {a, b, other, same}) pool.release(e);
}

TEST(DavSessionPool, CloseAllWaitsForSessionsInUse) {
    dav_session_pool pool;
    pool.configure("127.0.0.1", 8080, "", 0, "u", "p");
    std::atomic<bool> released{false};
    auto* held = pool.acquire_default();
    ASSERT_NE(held, nullptr);
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        released = true;
        pool.release(held);
    });
    pool.close_all();
    EXPECT_TRUE(released.load());
    holder.join();
    // The pool serves again after closing.
    auto* again = pool.acquire_default();
    EXPECT_NE(again, nullptr);
    pool.release(again);
}

TEST(DavSessionPool, ManyThreadsNeverShareASession) {
    dav_session_pool pool;
    pool.configure("127.0.0.1", 8080, "", 0, "u", "p");
    std::atomic<int> clashes{0};
    std::mutex m;
    std::set<dav_session_pool::entry*> in_use;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                dav_session_lease lease(pool, i % 3 ? std::string() : std::string("127.0.0.3"));
                if (!lease) continue;
                auto* e = lease.entry();
                {
                    std::lock_guard g(m);
                    if (!in_use.insert(e).second) ++clashes;
                }
                std::this_thread::yield();
                std::lock_guard g(m);
                in_use.erase(e);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(clashes.load(), 0);
}
