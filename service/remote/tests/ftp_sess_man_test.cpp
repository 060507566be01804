// The FTP session manager with counting create and close callbacks and the fake tick.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/tick.hpp"
#include "platform/wait.hpp"
#include "service/ground/work_queue.hpp"
#include "service/remote/ftp_sess_man.hpp"
#include "service/remote/thread_cancel.hpp"

namespace {

using ftp::sess_man;
using ftp::session_t;
using outcome = sess_man::outcome;

// Each test gets a fresh manager whose callbacks count every connection opened and closed and
// every "give a session back?" question. The fake tick is declared before the manager, so it is
// built first and destroyed last.
class SessMan : public ::testing::Test {
protected:
    void SetUp() override {
        // The callbacks go in the order open, close, sequential question, upload question. Mask
        // 0x1F has the bits of every type these tests use: 1, 2, 4 and 16.
        man.set_callbacks(
            [this](const std::string& user, const std::string&) {
                std::lock_guard g(mu);
                // The user list is guarded by mu because waiting threads in the concurrent test
                // can open sessions at the same moment.
                users.push_back(user);
                // The handle is the running count of opened sessions cast to a pointer. Handles
                // are therefore distinct and non-zero, and `created` ends up equal to the number
                // of connections opened.
                return session_t{reinterpret_cast<void*>(++created), nullptr};
            },
            [this](session_t) { ++closed; },
            [this](std::u16string_view) {
                ++asked_sequential;
                // Tests set this answer to false to make a sequential holder refuse to give its
                // session back.
                return answer_sequential.load();
            },
            [this](std::u16string_view) {
                ++asked_upload;
                return answer_upload.load();
            });
        // The default limits cover every type in the mask; later tests rely on their values, such
        // as four sessions per site and a five-second idle time-out.
        man.set_limits(0x1F, ftp_limits{});
        man.set_credentials(0x1F, "site", "pw");
    }

    // Acquires without waiting and maps both wait and refused to nullptr, so callers learn only
    // whether the session was granted.
    sess_man::session_rec* take(int type, const std::string& path) {
        session_t s;
        const auto a = man.acquire(s, type, false, path);
        return a.result == outcome::granted ? a.rec : nullptr;
    }
    outcome try_take(int type, const std::string& path) {
        session_t s;
        return man.acquire(s, type, false, path).result;
    }

    // The tick starts at 1000 and moves only through advance, so idle ages and time-outs are exact
    // numbers.
    platform::scoped_fake_tick tick{1000};
    sess_man man;
    std::mutex mu;
    std::vector<std::string> users;
    // Unsigned, so it compares directly with the 1u and 2u expectations.
    std::atomic<std::uintptr_t> created{0};
    std::atomic<int> closed{0};
    std::atomic<int> asked_sequential{0}, asked_upload{0};
    std::atomic<bool> answer_sequential{true}, answer_upload{true};
};

// Which requests the default limits hold back, and whom they ask to give a session back.
TEST_F(SessMan, DefaultLimitsAndTheExhaustedQuestions) {
    struct step {
        int type;
        const char* path;
    };
    // Each case lists the sessions taken first, the request that must then wait, and how many
    // times each question is asked while it waits.
    struct case_t {
        const char* name;
        std::vector<step> held;
        step request;
        int asked_sequential;
        int asked_upload;
    };
    // In "fifth session of the drive" the four held sessions fill the site's limit, and only the
    // one sequential holder (type 1) is asked. In "command for a file that uploads twice" the
    // question goes to the upload holders instead.
    const std::vector<case_t> cases = {
        {"third random read of a file", {{2, "/a"}, {2, "/a"}}, {2, "/a"}, 0, 0},
        {"fifth session of the drive", {{2, "/a"}, {4, "/b"}, {16, ""}, {1, "/c"}}, {4, "/d"}, 1, 0},
        {"random read beside a sequential one (MaxReadSessionsPerFile)", {{1, "/a"}, {2, "/a"}}, {2, "/a"}, 1, 0},
        {"site command while other files upload", {{4, "/a"}, {4, "/a"}, {4, "/b"}, {4, "/b"}}, {16, ""}, 0, 0},
        {"command for a file that uploads twice", {{4, "/a"}, {4, "/a"}}, {16, "/a"}, 0, 1},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<sess_man::session_rec*> held;
        for (const step& s : c.held) {
            held.push_back(take(s.type, s.path));
            ASSERT_NE(held.back(), nullptr);
        }
        // The counters are reset after the held sessions are taken, so only questions caused by
        // the request itself are counted.
        asked_sequential = asked_upload = 0;
        // Every case expects wait, not refused: the request can be served once a held session is
        // released, and the next steps prove it.
        EXPECT_EQ(try_take(c.request.type, c.request.path), outcome::wait);
        EXPECT_EQ(asked_sequential, c.asked_sequential);
        EXPECT_EQ(asked_upload, c.asked_upload);
        // Releasing the first held session makes room. For example, in the first case it leaves
        // one random reader on /a, so the third one is granted.
        man.release(held.front());
        auto* got = take(c.request.type, c.request.path);
        EXPECT_NE(got, nullptr) << "a release makes room";
        EXPECT_TRUE(man.consistent());
        if (got) man.release(got);
        // Starts at index 1 because the first held session was already released above.
        for (std::size_t i = 1; i < held.size(); ++i) man.release(held[i]);
        EXPECT_TRUE(man.consistent());
    }
}

TEST_F(SessMan, AHolderThatWillNotGiveBackRefuses) {
    auto* seq = take(1, "/a");
    auto* rnd = take(2, "/a");
    answer_sequential = false;
    // The same holdings wait in the table's third case; here the sequential holder answers no, so
    // the request is refused instead of left waiting.
    EXPECT_EQ(try_take(2, "/a"), outcome::refused);
    man.release(seq);
    man.release(rnd);
}

TEST_F(SessMan, ReleasedSessionsAreReusedFirstByTheirFileThenTakenOver) {
    auto* a = take(2, "/a");
    man.release(a);
    // The identical record comes back, so the file's own idle session is preferred over opening a
    // new one.
    EXPECT_EQ(take(2, "/a"), a) << "the file's own idle session";
    man.release(a);
    tick.advance(10);
    // Another file takes the idle connection over instead of opening a second one.
    auto* b = take(2, "/b");
    EXPECT_EQ(b, a);
    // Only one connection has been opened, so /b reused a's connection rather than opening a
    // second.
    EXPECT_EQ(created, 1u);
    auto* c = take(2, "/c");
    EXPECT_NE(c, b) << "nothing idle: a new session";
    EXPECT_EQ(created, 2u);
    man.release(b);
    man.release(c);
    EXPECT_TRUE(man.consistent());
}

// A session parked by its file's paused download goes to another file only when the site's
// limit leaves no room for one more connection, or once that file is closed.
TEST_F(SessMan, AParkedSessionIsTakenOverOnlyWhenNoOtherConnectionMayOpen) {
    struct case_t {
        const char* name;
        int max_sessions;
        bool parked;
        bool file_closed;
        bool taken_over;
    };
    for (const case_t& c : {case_t{"idle, room for another", 4, false, false, true},
                            case_t{"parked, room for another", 4, true, false, false},
                            case_t{"parked, no room for another", 1, true, false, true},
                            case_t{"parked, its file closed", 4, true, true, true}}) {
        // Each case builds its own manager with its own MaxSessions, so one case's idle or parked
        // sessions cannot affect the next.
        sess_man m;
        std::uintptr_t made = 0;
        m.set_callbacks([&](const std::string&, const std::string&) { return session_t{reinterpret_cast<void*>(++made), nullptr}; },
                        [](session_t) {}, {}, {});
        ftp_limits limits;
        // With a limit of 1 no second connection may open, and that is the only case where a
        // parked session is taken by another file without its own file being closed.
        limits[ftp_limits::MaxSessions] = c.max_sessions;
        m.set_limits(0x1F, limits);
        m.set_credentials(0x1F, "site", "pw");
        session_t sa, sb;
        auto* a = m.acquire(sa, sess_man::sequential, false, "/a").rec;
        ASSERT_NE(a, nullptr) << c.name;
        m.release(a, c.parked);
        // Closing the file releases the park, so the session becomes available to /b even with
        // room left.
        if (c.file_closed) m.file_closed("/a");
        tick.advance(10);
        const auto b = m.acquire(sb, sess_man::random, false, "/b");
        ASSERT_EQ(b.result, outcome::granted) << c.name;
        EXPECT_EQ(b.rec == a, c.taken_over) << c.name;
        // A takeover reuses the one connection; otherwise /b needs a second one.
        EXPECT_EQ(made, c.taken_over ? 1u : 2u) << c.name;
        m.release(b.rec);
        EXPECT_TRUE(m.consistent()) << c.name;
    }
}

// Among a file's idle sessions the one the caller ranks highest wins over the most recently
// released; among equals, and without a preference, the most recent still does.
TEST_F(SessMan, TheIdleSessionTheCallerRanksHighestComesFirst) {
    session_t s1, s2;
    // Both sessions are held at once, so two connections are opened. No later step opens a third,
    // as the check on `created` at the end confirms.
    auto* older = man.acquire(s1, 2, false, "/a").rec;
    auto* newer = man.acquire(s2, 2, false, "/a").rec;
    ASSERT_TRUE(older && newer);
    man.release(older);
    tick.advance(10);
    // The tick moves between the two releases, so newer is strictly the more recently released.
    man.release(newer);
    const auto rank_of = [&](int for_older, int for_newer) {
        // Ranks sessions by handle: the older one's handle (s1) gets for_older and every other
        // handle gets for_newer.
        return sess_man::preference([=](const session_t& s) { return s.handle == s1.handle ? for_older : for_newer; });
    };
    struct case_t {
        const char* name;
        sess_man::preference prefer;
        sess_man::session_rec* expected;
    };
    // In "older ranked at all" a rank of 1 against 0 already beats recency. With equal ranks or no
    // preference, the most recently released session wins.
    for (const case_t& c : {case_t{"older ranked higher", rank_of(2, 1), older},
                            case_t{"older ranked at all", rank_of(1, 0), older},
                            case_t{"equal ranks", rank_of(1, 1), newer},
                            case_t{"newer ranked higher", rank_of(0, 2), newer},
                            case_t{"no preference", {}, newer}}) {
        session_t got;
        const auto a = man.acquire(got, 2, false, "/a", c.prefer);
        ASSERT_EQ(a.result, outcome::granted) << c.name;
        EXPECT_EQ(a.rec, c.expected) << c.name;
        man.release(a.rec);
        // Taking and releasing older makes it the most recent. Taking newer once more with a
        // preference for it restores the order the next case expects.
        if (a.rec == older) {
            // The newer one is the most recently released again.
            tick.advance(10);
            session_t again;
            auto* other = man.acquire(again, 2, false, "/a", rank_of(0, 1)).rec;
            ASSERT_EQ(other, newer);
            man.release(other);
        }
        tick.advance(10);
    }
    EXPECT_EQ(created, 2u);
    EXPECT_TRUE(man.consistent());
}

TEST_F(SessMan, IdleSessionsCloseOnlyWhenIdleLongerThanTheTimeOut) {
    auto* a = take(16, "");
    man.release(a);
    // The session was released at tick 1000; after 5000 more its idle time equals the time-out
    // exactly, and it is kept.
    tick.advance(5000);
    man.expire_idle();
    EXPECT_EQ(closed, 0) << "exactly the time-out: kept";
    tick.advance(1);
    // One tick past the time-out it is closed, so expiry needs an idle time strictly greater than
    // the limit.
    man.expire_idle();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(man.get_counts().idle_bound, 0u);
    EXPECT_TRUE(man.consistent());
}

TEST_F(SessMan, TheTimerSweepsOnAWorker) {
    // This thread plays the service thread; the queue is drained here as a worker would.
    auto service_turn = [] {
        // An alertable zero wait runs the calls queued to this thread. The loop repeats until one
        // such wait runs nothing more.
        while (platform::sleep_ms(0, true) == platform::wait_io_completion) {
        }
    };
    work_queue queue;
    // The timer's calls are delivered to the current thread, which is why service_turn must run
    // here before the work queue has anything to do.
    man.start_timer(queue, platform::apc_target::current());
    service_turn();
    man.release(take(2, "/a"));
    // The session went idle at tick 1000. After 5 seconds it is exactly at the time-out and kept;
    // at 6 seconds it is past it and closed.
    for (int second = 1; second <= 6; ++second) {
        tick.advance(1000);
        service_turn();
        while (queue.run_one()) {
        }
        EXPECT_EQ(closed, second < 6 ? 0 : 1) << second;
    }
    man.stop();
    // A last turn and drain run whatever the stop left queued, so nothing outlives the test's
    // queue.
    service_turn();
    while (queue.run_one()) {
    }
}

TEST_F(SessMan, ClosingAFileUnbindsItsIdleSessionsAndKeepsBusyOnesSafe) {
    auto* idle = take(2, "/a");
    auto* busy = take(2, "/a");
    man.release(idle);
    // The idle session is moved to the unbound pool. The busy one still points at the file's
    // record, which must outlive the close.
    man.file_closed("/a");
    auto counts = man.get_counts();
    EXPECT_EQ(counts.idle_unbound, 1u);
    EXPECT_EQ(counts.idle_bound, 0u);
    EXPECT_TRUE(man.consistent());
    // The busy session's file record stays until it comes back (no use after free).
    man.release(busy);
    counts = man.get_counts();
    EXPECT_EQ(counts.idle_unbound, 2u);
    EXPECT_EQ(counts.in_use, 0u);
    EXPECT_TRUE(man.consistent());
    // A new record for the same path; the unbound connections are taken over, none is opened.
    auto* again = take(2, "/a");
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(created, 2u);
    man.release(again);
}

TEST_F(SessMan, CredentialsPerTypeAndTheirLogins) {
    man.set_credentials(4, "uploader", "pw2");
    // Giving type 4 its own login splits it out of the 0x1F group, which leaves 0x1B and 0x04.
    EXPECT_EQ(man.credential_masks(), (std::vector<int>{0x1B, 0x04}));
    EXPECT_FALSE(man.same_login(4, 2));
    EXPECT_TRUE(man.same_login(1, 2));
    auto* r = take(2, "/a");
    man.release(r);
    auto* u = take(4, "/a");
    ASSERT_NE(u, nullptr);
    EXPECT_NE(u, r) << "an idle read session is not reused for an upload";
    // The order of logins shows that the upload opened its own connection as "uploader" instead of
    // reusing the idle "site" session.
    EXPECT_EQ(users, (std::vector<std::string>{"site", "uploader"}));
    man.release(u);
}

TEST_F(SessMan, RequestsThatNoReleaseCouldServeAreRefused) {
    // No credential for the type.
    sess_man bare;
    bare.set_callbacks([](const std::string&, const std::string&) { return session_t{reinterpret_cast<void*>(1), nullptr}; },
                       [](session_t) {}, nullptr, nullptr);
    bare.set_credentials(2, "u", "p");
    session_t s;
    // Only type 2 has credentials, so a type-4 request is refused at once even with the third
    // argument true, and no waiter is left registered.
    EXPECT_EQ(bare.acquire(s, 4, true, "/a").result, outcome::refused);
    EXPECT_EQ(bare.get_counts().waiters, 0u);
    // A limit of 0.
    ftp_limits zero;
    zero[ftp_limits::MaxSequentialSessions] = 0;
    // A limit of 0 can never be met by any release, so the request is refused without asking any
    // holder.
    man.set_limits(0x1F, zero);
    EXPECT_EQ(man.acquire(s, 1, true, "/a").result, outcome::refused);
    EXPECT_EQ(man.get_counts().waiters, 0u);
    EXPECT_EQ(asked_sequential, 0);
}

TEST_F(SessMan, MasksWithoutTypeBitsAddNoGroup) {
    man.remove_limits(0x1F);
    // 0x100 has none of the type bits. get_limits reports nothing for it, which shows that no
    // group was made.
    man.set_limits(0x100, ftp_limits{});
    ftp_limits out;
    EXPECT_FALSE(man.get_limits(0x100, out));
    std::vector<sess_man::session_rec*> held;
    // Six random reads of one file exceed what the default limits allow, so each one being granted
    // shows that no limit applies.
    for (int i = 0; i < 6; ++i) held.push_back(take(2, "/a"));
    for (auto* r : held) {
        EXPECT_NE(r, nullptr) << "no group: no limit";
        if (r) man.release(r);
    }
}

// A thread waiting for a session stops waiting when its cancel event is set, and when the
// manager stops; it leaves no wait event behind.
TEST_F(SessMan, WaitsEndOnCancelAndOnStop) {
    std::vector<sess_man::session_rec*> held;
    // Four command sessions on distinct paths fill the site's limit, so a fifth must wait.
    for (int i = 0; i < 4; ++i) held.push_back(take(16, "/f" + std::to_string(i)));
    // The cancel event belongs to the thread that asks for it, so the waiting thread hands its own
    // event back through the promise.
    auto wait_in_thread = [this](std::promise<platform::event*>& cancel) {
        return std::async(std::launch::async, [this, &cancel] {
            cancel.set_value(&get_thread_cancel_event());
            session_t s;
            return man.acquire_waiting(s, 16, "");
        });
    };
    std::promise<platform::event*> cancel1;
    auto first = wait_in_thread(cancel1);
    platform::event* ev = cancel1.get_future().get();
    while (man.get_counts().waiters == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ev->set();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(first.get(), nullptr);
    EXPECT_EQ(man.get_counts().waiters, 0u);

    std::promise<platform::event*> cancel2;
    auto second = wait_in_thread(cancel2);
    cancel2.get_future().get();
    while (man.get_counts().waiters == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    man.stop();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(second.get(), nullptr);
    // Sessions given back after the stop are closed at once.
    for (auto* r : held) man.release(r);
    EXPECT_EQ(closed, 4);
    EXPECT_TRUE(man.consistent());
}

TEST_F(SessMan, StopClosesTheIdleSessions) {
    auto* a = take(2, "/a");
    auto* b = take(16, "");
    man.release(a);
    man.release(b);
    // One idle session is bound to a file and one is unbound; the stop closes both kinds.
    man.file_closed("/a");
    man.stop();
    EXPECT_EQ(closed, 2);
    EXPECT_EQ(try_take(2, "/a"), outcome::refused);
}

// After the server was silent its kept connections may be dead ones: the idle sessions close at
// once, those in use when given back, and the sessions made since are kept as always.
TEST_F(SessMan, RenewClosesIdleSessionsNowAndBusyOnesWhenGivenBack) {
    auto* idle_bound = take(2, "/a");
    auto* idle_unbound = take(2, "/b");
    // The command session stays busy through the renewal, to show that busy sessions close only
    // when they are given back.
    auto* busy = take(16, "");
    man.release(idle_bound);
    man.release(idle_unbound);
    man.file_closed("/b");
    man.renew();
    EXPECT_EQ(closed, 2);
    EXPECT_EQ(man.get_counts().idle_bound + man.get_counts().idle_unbound, 0u);
    EXPECT_TRUE(man.consistent());

    auto* fresh = take(2, "/a");
    ASSERT_NE(fresh, nullptr);
    // Four connections in all: the three from before plus a new one, since both idle sessions were
    // closed.
    EXPECT_EQ(created, 4u) << "a session closed by the renewal was handed out again";
    man.release(busy);
    EXPECT_EQ(closed, 3);
    man.release(fresh);
    // fresh was opened after the renewal, so it goes idle as usual instead of being closed.
    EXPECT_EQ(closed, 3);
    EXPECT_EQ(man.get_counts().idle_bound, 1u);
    EXPECT_TRUE(man.consistent());
}

// While the gate is closed (the server marked silent) no session is handed out and no waiter
// stays behind; once it opens the same request is served.
TEST_F(SessMan, AClosedGateRefusesWaitingRequests) {
    std::atomic<bool> open{false};
    man.set_gate([&] { return open.load(); });
    session_t s;
    // With the gate closed the request returns at once, without opening a connection or
    // registering a waiter.
    EXPECT_EQ(man.acquire_waiting(s, 16, ""), nullptr);
    EXPECT_EQ(created, 0u);
    EXPECT_EQ(man.get_counts().waiters, 0u);
    open = true;
    auto* rec = man.acquire_waiting(s, 16, "");
    ASSERT_NE(rec, nullptr);
    man.release(rec);
    EXPECT_TRUE(man.consistent());
}

// Many threads, every type, a few files, closes and sweeps between: the books stay right and the
// limits hold at every moment.
TEST_F(SessMan, ConcurrentUseKeepsTheBooksAndTheLimits) {
    std::atomic<int> in_use{0}, peak{0};
    std::atomic<bool> failed{false};
    auto worker = [&](unsigned seed) {
        std::mt19937 rng(seed);
        const int types[] = {1, 2, 4, 16};
        // Eight threads make 400 requests each over types 1, 2, 4 and 16. Type 16 uses the empty
        // path; the others use one of three files.
        for (int i = 0; i < 400; ++i) {
            const int type = types[rng() % 4];
            const std::string path = type == 16 ? std::string() : "/f" + std::to_string(rng() % 3);
            session_t s;
            auto* rec = man.acquire_waiting(s, type, path);
            if (!rec) {
                failed = true;
                return;
            }
            // in_use is raised after the grant and lowered before the release, so it never counts
            // more sessions than are held. This keeps the peak a sound test of the limit.
            const int now = ++in_use;
            int p = peak.load();
            // The compare-exchange loop raises peak only while this thread's count is higher, and
            // retries when another thread changed it first.
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            std::this_thread::yield();
            --in_use;
            man.release(rec);
            // About one iteration in sixteen closes the file, which moves its idle sessions to the
            // unbound pool while other threads are still using that path.
            if (rng() % 16 == 0) man.file_closed(path);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) threads.emplace_back(worker, t + 1);
    // The sweeper expires idle sessions and checks consistency while the workers run, not only at
    // the end.
    std::thread sweeper([&] {
        for (int i = 0; i < 200; ++i) {
            man.expire_idle();
            if (!man.consistent()) failed = true;
            std::this_thread::yield();
        }
    });
    for (auto& t : threads) t.join();
    sweeper.join();
    EXPECT_FALSE(failed);
    // Four is the site-wide session limit that the fifth-session case above shows.
    EXPECT_LE(peak, 4) << "MaxSessions";
    EXPECT_TRUE(man.consistent());
    EXPECT_EQ(man.get_counts().in_use, 0u);
}

}  // namespace
