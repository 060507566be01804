/*
 * Tests the session pool of a WebDAV drive. Sessions are leased per host and returned with
 * release, and idle ones are handed out again. No two holders share a session, and close_all waits
 * for sessions still held. The credentials callback gives the configured user and password only to
 * a session for the login host, only on the first attempt, and only when they fit the library's
 * buffer.
 */
#include "service/remote/dav_session_pool.hpp"

#include <gtest/gtest.h>
#include <ne_auth.h>

#include <atomic>
#include <cstring>
#include <string>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

TEST(DavSessionPool, ReusesIdleSessionsPerHost) {
    dav_session_pool pool;
    // configure sets the login host, port and credentials; acquire_default leases a session for
    // that host.
    pool.configure("127.0.0.1", 8080, "", 0, "u", "p");
    auto* a = pool.acquire_default();
    auto* b = pool.acquire_default();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);  // in use: a second session
    pool.release(a);
    // A released session is the next one handed out for the same host.
    EXPECT_EQ(pool.acquire_default(), a);
    auto* other = pool.acquire("127.0.0.2");
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, b);
    EXPECT_EQ(other->authorization, nullptr);  // credentials only for the login host
    EXPECT_NE(a->authorization, nullptr);
    // Naming the login host explicitly gives a session with credentials, just like
    // acquire_default.
    auto* same = pool.acquire("127.0.0.1");  // the login host by name
    ASSERT_NE(same, nullptr);
    EXPECT_NE(same->authorization, nullptr);
    // A host containing CR LF is refused: acquire returns null instead of a session.
    EXPECT_EQ(pool.acquire("bad host\r\nX: y"), nullptr);
    for (auto* e : {a, b, other, same}) pool.release(e);
}

TEST(DavSessionPool, CloseAllWaitsForSessionsInUse) {
    dav_session_pool pool;
    pool.configure("127.0.0.1", 8080, "", 0, "u", "p");
    std::atomic<bool> released{false};
    auto* held = pool.acquire_default();
    ASSERT_NE(held, nullptr);
    // The holder keeps its session for 200 ms before releasing it. close_all must block until
    // then, which the released flag shows.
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
                    // A session already in the set means two threads hold it at the same time.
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

TEST(DavSessionPool, CredentialsCallbackAnswersOnlyForTheLoginHostAndOnlyOnce) {
    dav_session_pool pool;
    pool.configure("127.0.0.1", 8080, "", 0, "alice", "s3cret");
    auto* login = pool.acquire_default();
    auto* other = pool.acquire("127.0.0.2");
    ASSERT_NE(login, nullptr);
    ASSERT_NE(other, nullptr);

    char user[NE_ABUFSIZ], password[NE_ABUFSIZ];
    // Following neon's callback rule, 0 means try these credentials and nonzero gives up. Attempt
    // 1 gets 1, so a wrong password is not sent again.
    EXPECT_EQ(dav_session_pool::credentials(login, "realm", 0, user, password), 0) << "the first attempt is made";
    EXPECT_STREQ(user, "alice");
    EXPECT_STREQ(password, "s3cret");
    EXPECT_EQ(dav_session_pool::credentials(login, "realm", 1, user, password), 1) << "a second one is not";

    std::memset(user, 'x', sizeof user);
    std::memset(password, 'x', sizeof password);
    // For another host the callback returns -1 and leaves the buffers untouched, which the 'x'
    // fill shows.
    EXPECT_EQ(dav_session_pool::credentials(other, "realm", 0, user, password), -1);
    EXPECT_EQ(user[0], 'x') << "another host learns nothing";
    EXPECT_EQ(password[0], 'x');
    // A null session is answered the same way.
    EXPECT_EQ(dav_session_pool::credentials(nullptr, "realm", 0, user, password), -1);
    for (auto* e : {login, other}) pool.release(e);
}

TEST(DavSessionPool, CredentialsThatDoNotFitAreNotCut) {
    struct row {
        std::size_t user, password;
        int answer;
    };
    // 255 bytes and the NUL fill the library's buffer; one more does not fit.
    for (const row r : {row{255, 10, 0}, row{10, 255, 0}, row{256, 10, -1}, row{10, 256, -1}}) {
        SCOPED_TRACE(std::to_string(r.user) + "/" + std::to_string(r.password));
        dav_session_pool pool;
        pool.configure("127.0.0.1", 8080, "", 0, std::string(r.user, 'u'), std::string(r.password, 'p'));
        auto* e = pool.acquire_default();
        ASSERT_NE(e, nullptr);
        // The buffers start empty, so a refusal can be checked to have written nothing.
        char user[NE_ABUFSIZ] = "", password[NE_ABUFSIZ] = "";
        // A value of 256 bytes is refused outright with -1 rather than cut to 255.
        EXPECT_EQ(dav_session_pool::credentials(e, "realm", 0, user, password), r.answer);
        if (r.answer == 0) {
            EXPECT_EQ(std::string(user), std::string(r.user, 'u'));
            EXPECT_EQ(std::string(password), std::string(r.password, 'p'));
        } else {
            EXPECT_STREQ(user, "");
            EXPECT_STREQ(password, "");
        }
        pool.release(e);
    }
}
