// The mark of a silent server: set once however many exchanges meet the silence, a check of its
// own until the server answers, the kept connections renewed then; late time-outs of exchanges
// begun before the answer do not mark it again; the reach's end ends a check under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "service/remote/remote_failure.hpp"
#include "service/remote/server_reach.hpp"
#include "service/remote/thread_cancel.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    for (const auto until = clock_type::now() + limit; clock_type::now() < until; std::this_thread::sleep_for(10ms))
        if (pred()) return true;
    return pred();
}

TEST(ServerReach, MarkedOnceRefusesExchangesUntilACheckIsAnsweredThenRenewsTheConnections) {
    std::atomic<int> checks{0};
    std::atomic<int> renewals{0};
    std::atomic<bool> server_back{false};
    server_reach reach(
        "http://127.0.0.1:1/",
        [&] {
            ++checks;
            return server_back.load();
        },
        [&] { ++renewals; });
    EXPECT_TRUE(reach.answering());
    EXPECT_TRUE(reach.may_ask());

    for (int i = 0; i < 3; ++i) reach.note_silence("Timeout was reached");
    EXPECT_FALSE(reach.answering());
    remote_failure::clear();
    EXPECT_FALSE(reach.may_ask());
    EXPECT_TRUE(remote_failure::last().not_asked);
    EXPECT_FALSE(remote_failure::last().refused);

    // Asked again at intervals while the server stays silent.
    ASSERT_TRUE(eventually([&] { return checks.load() >= 2; }, server_reach::check_interval * 3));
    EXPECT_FALSE(reach.answering());
    EXPECT_EQ(renewals.load(), 0);

    server_back = true;
    ASSERT_TRUE(eventually([&] { return reach.answering(); }, server_reach::check_interval * 3));
    EXPECT_EQ(renewals.load(), 1);
    EXPECT_TRUE(reach.may_ask());
    const int checked = checks.load();

    // An exchange that waited out its bound began before the server answered again.
    reach.note_silence("Timeout was reached");
    EXPECT_TRUE(reach.answering());
    std::this_thread::sleep_for(server_reach::check_interval + 200ms);
    EXPECT_EQ(checks.load(), checked) << "a server that answers is checked";
}

TEST(ServerReach, TheReachsEndEndsACheckUnderWay) {
    std::atomic<bool> checking{false};
    auto reach = std::make_unique<server_reach>(
        "ftp://127.0.0.1:1/",
        [&] {
            checking = true;
            // As a login waits for a silent server: until the thread's cancel event.
            return !get_thread_cancel_event().wait(30000);
        },
        [] {});
    reach->note_silence("Timeout was reached");
    ASSERT_TRUE(eventually([&] { return checking.load(); }));
    const auto start = clock_type::now();
    reach.reset();
    EXPECT_LT(clock_type::now() - start, 2s);
}

}  // namespace
