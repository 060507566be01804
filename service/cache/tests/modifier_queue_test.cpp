#include "service/cache/modifier_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace filesys {
namespace {

using namespace std::chrono_literals;

struct test_action {
    int id;
    char kind = 'w';  // 'w' an upload, anything else a change that runs alone
    int target = 0;
};

bool one_at_a_time(const test_action&, const test_action&)
{
    return false;
}

// Claims the next action as a single worker would and finishes it.
void replay_next(modifier_queue<test_action>& q)
{
    test_action* a = q.claim(0ms, 1, one_at_a_time);
    ASSERT_NE(a, nullptr);
    q.finish(a);
}

TEST(ModifierQueue, WaitingPushHoldsWhileFullOthersGoBeyond)
{
    modifier_queue<test_action> q(1);
    q.push(std::make_unique<test_action>(test_action{1}), true);
    // Without waiting the queue grows past its capacity.
    q.push(std::make_unique<test_action>(test_action{2}), false);
    EXPECT_EQ(q.size(), 2u);

    std::atomic<bool> pushed{false};
    auto waiter = std::async(std::launch::async, [&] {
        q.push(std::make_unique<test_action>(test_action{3}), true);
        pushed = true;
    });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    replay_next(q);
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "one action still queued";
    replay_next(q);
    waiter.get();
    EXPECT_TRUE(pushed);
    test_action* last = q.claim(0ms, 1, one_at_a_time);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->id, 3);
}

// An upload stops counting toward fullness once it runs beside the others; one waiting to start, or
// any other change, counts until it is finished.
TEST(ModifierQueue, ARunningUploadLeavesRoomWhatWaitsOrRunsAloneDoesNot)
{
    auto uploads_of_other_files = [](const test_action& running, const test_action& next) {
        return running.kind == 'w' && next.kind == 'w' && running.target != next.target;
    };
    auto is_upload = [](const test_action& a) { return a.kind == 'w'; };
    auto claim = [&](modifier_queue<test_action>& q) { return q.claim(0ms, 4, uploads_of_other_files, is_upload); };
    modifier_queue<test_action> q(1);

    q.push(std::make_unique<test_action>(test_action{1, 'w', 1}), false);
    auto first = std::async(std::launch::async, [&] { q.wait_not_full(); });
    EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout) << "an upload waiting to start";
    test_action* one = claim(q);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(first.wait_for(2s), std::future_status::ready);

    // The same file's next upload cannot start beside it.
    q.push(std::make_unique<test_action>(test_action{2, 'w', 1}), false);
    EXPECT_EQ(claim(q), nullptr);
    auto second = std::async(std::launch::async, [&] { q.wait_not_full(); });
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    q.finish(one);
    test_action* two = claim(q);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(second.wait_for(2s), std::future_status::ready);

    // A rename runs alone and counts while it runs.
    q.push(std::make_unique<test_action>(test_action{3, 'r', 3}), false);
    q.finish(two);
    test_action* rename = claim(q);
    ASSERT_NE(rename, nullptr);
    auto third = std::async(std::launch::async, [&] { q.wait_not_full(); });
    EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
    q.finish(rename);
    EXPECT_EQ(third.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(q.size(), 0u);
}

TEST(ModifierQueue, CapacityZeroReadsAsOne)
{
    modifier_queue<test_action> q(0);
    EXPECT_EQ(q.capacity(), 1u);
}

TEST(ModifierQueue, WaitNotFullReturnsWhenHeadFinishes)
{
    modifier_queue<test_action> q(2);
    q.push(std::make_unique<test_action>(test_action{1}), true);
    q.wait_not_full(); // one of two
    q.push(std::make_unique<test_action>(test_action{2}), true);
    auto waiter = std::async(std::launch::async, [&] { q.wait_not_full(); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    replay_next(q);
    EXPECT_EQ(waiter.wait_for(2s), std::future_status::ready);
}

TEST(ModifierQueue, ClaimedActionStaysQueuedUntilFinishedAndOrderIsKept)
{
    modifier_queue<test_action> q(4);
    EXPECT_EQ(q.claim(10ms, 1, one_at_a_time), nullptr);
    for (int i = 1; i <= 3; ++i)
        q.push(std::make_unique<test_action>(test_action{i}), false);
    for (int i = 1; i <= 3; ++i) {
        test_action* a = q.claim(0ms, 1, one_at_a_time);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->id, i);
        EXPECT_EQ(q.claim(0ms, 1, one_at_a_time), nullptr) << "a second action started beside " << i;
        EXPECT_EQ(q.size(), std::size_t(4 - i)) << "a running action still counts";
        q.finish(a);
    }
    EXPECT_TRUE(q.wait_empty_until(std::chrono::steady_clock::now()));
}

// Which of the queued actions run at once when as many as `most` may: actions start in order, an
// upload beside uploads of other files only, anything else alone.
TEST(ModifierQueue, WhichActionsRunSideBySide)
{
    auto uploads_of_other_files = [](const test_action& running, const test_action& next) {
        return running.kind == 'w' && next.kind == 'w' && running.target != next.target;
    };
    struct row {
        const char* name;
        std::vector<test_action> queued;
        unsigned most;
        std::vector<int> running;  // ids claimed before nothing more may start
    };
    const std::vector<row> rows = {
        {"uploads of three files", {{1, 'w', 1}, {2, 'w', 2}, {3, 'w', 3}}, 4, {1, 2, 3}},
        {"no more than most", {{1, 'w', 1}, {2, 'w', 2}, {3, 'w', 3}}, 2, {1, 2}},
        {"the same file waits", {{1, 'w', 1}, {2, 'w', 1}, {3, 'w', 3}}, 4, {1}},
        {"a rename waits for the uploads before it", {{1, 'w', 1}, {2, 'r', 2}, {3, 'w', 3}}, 4, {1}},
        {"a rename runs alone", {{1, 'r', 1}, {2, 'w', 2}}, 4, {1}},
        {"a delete after the uploads", {{1, 'w', 1}, {2, 'w', 2}, {3, 'd', 3}, {4, 'w', 4}}, 4, {1, 2}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        modifier_queue<test_action> q(1);
        for (const test_action& a : r.queued)
            q.push(std::make_unique<test_action>(a), false);
        std::vector<int> running;
        while (test_action* a = q.claim(0ms, r.most, uploads_of_other_files))
            running.push_back(a->id);
        EXPECT_EQ(running, r.running);
    }
}

TEST(ModifierQueue, FinishingAnActionLetsTheWaitingOneStart)
{
    auto uploads_of_other_files = [](const test_action& running, const test_action& next) {
        return running.kind == 'w' && next.kind == 'w' && running.target != next.target;
    };
    modifier_queue<test_action> q(1);
    q.push(std::make_unique<test_action>(test_action{1, 'w', 1}), false);
    q.push(std::make_unique<test_action>(test_action{2, 'w', 2}), false);
    q.push(std::make_unique<test_action>(test_action{3, 'r', 3}), false);
    test_action* first = q.claim(0ms, 4, uploads_of_other_files);
    test_action* second = q.claim(0ms, 4, uploads_of_other_files);
    ASSERT_TRUE(first && second);
    // The second upload ends first; the rename still waits for the first.
    q.finish(second);
    EXPECT_EQ(q.claim(0ms, 4, uploads_of_other_files), nullptr);
    auto waiter = std::async(std::launch::async, [&] { return q.claim(5s, 4, uploads_of_other_files); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    q.finish(first);
    test_action* rename = waiter.get();
    ASSERT_NE(rename, nullptr);
    EXPECT_EQ(rename->id, 3);
}

TEST(ModifierQueue, EveryWaitingClaimerGetsWhatOneFinishLetsStart)
{
    auto uploads_of_other_files = [](const test_action& running, const test_action& next) {
        return running.kind == 'w' && next.kind == 'w' && running.target != next.target;
    };
    modifier_queue<test_action> q(8);
    // Three claimers waiting for work, none started yet.
    auto waiting_claimers = [&] {
        std::vector<std::future<test_action*>> claimers;
        for (int k = 0; k < 3; ++k)
            claimers.push_back(std::async(std::launch::async, [&] { return q.claim(60s, 4, uploads_of_other_files); }));
        for (auto& c : claimers)
            EXPECT_EQ(c.wait_for(50ms), std::future_status::timeout) << "nothing to start yet";
        return claimers;
    };
    // The ids the claimers started, once each has one (a lost wake-up leaves one waiting); then
    // their replays end.
    auto started = [&](std::vector<std::future<test_action*>>& claimers) {
        std::vector<test_action*> actions;
        for (auto& c : claimers) {
            if (c.wait_for(5s) != std::future_status::ready) {
                ADD_FAILURE() << "a claimer was left waiting while an upload could start";
                break;
            }
            if (test_action* a = c.get()) actions.push_back(a);
        }
        std::vector<int> ids;
        for (test_action* a : actions) {
            ids.push_back(a->id);
            q.finish(a);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    };

    q.push(std::make_unique<test_action>(test_action{1, 'r', 1}), false);
    test_action* rename = q.claim(0ms, 4, uploads_of_other_files);
    ASSERT_NE(rename, nullptr);
    // Uploads of three files wait behind the rename; its end lets all three start.
    for (int id = 2; id <= 4; ++id)
        q.push(std::make_unique<test_action>(test_action{id, 'w', id}), false);
    auto behind_rename = waiting_claimers();
    q.finish(rename);
    EXPECT_EQ(started(behind_rename), (std::vector<int>{2, 3, 4}));

    // Pushed one by one while the claimers wait: each is taken.
    auto idle = waiting_claimers();
    for (int id = 5; id <= 7; ++id)
        q.push(std::make_unique<test_action>(test_action{id, 'w', id}), false);
    EXPECT_EQ(started(idle), (std::vector<int>{5, 6, 7}));
}

// A change waiting for its retry (parked) lets later changes go first only when they are apart from
// it (here: another target); the first that is not waits, and everything after it.
TEST(ModifierQueue, WhatStartsWhileChangesWaitForTheirRetry)
{
    auto uploads_of_other_files = [](const test_action& running, const test_action& next) {
        return running.kind == 'w' && next.kind == 'w' && running.target != next.target;
    };
    auto is_upload = [](const test_action& a) { return a.kind == 'w'; };
    auto other_target = [](const test_action& parked, const test_action& next) { return parked.target != next.target; };
    struct row {
        const char* name;
        std::vector<test_action> queued;
        std::vector<int> parked;   // claimed in this order and parked for longer than the test
        std::vector<int> running;  // ids claimed then, before nothing more may start
    };
    const std::vector<row> rows = {
        {"a change of another path goes first", {{1, 'd', 1}, {2, 'r', 2}}, {1}, {2}},
        {"a change of its path waits, and all after it", {{1, 'd', 1}, {2, 'w', 1}, {3, 'r', 3}}, {1}, {}},
        {"uploads of other files go first side by side", {{1, 'd', 1}, {2, 'w', 2}, {3, 'w', 3}}, {1}, {2, 3}},
        {"a rename still runs alone", {{1, 'd', 1}, {2, 'r', 2}, {3, 'w', 3}}, {1}, {2}},
        {"apart from both of two parked", {{1, 'd', 1}, {2, 'd', 2}, {3, 'r', 3}}, {1, 2}, {3}},
        {"the second parked one's path", {{1, 'd', 1}, {2, 'd', 2}, {3, 'w', 2}, {4, 'w', 4}}, {1, 2}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        modifier_queue<test_action> q(1, 8);
        for (const test_action& a : r.queued)
            q.push(std::make_unique<test_action>(a), false);
        auto claim = [&] { return q.claim(0ms, 4, uploads_of_other_files, is_upload, other_target); };
        for (int id : r.parked) {
            test_action* a = claim();
            ASSERT_NE(a, nullptr);
            ASSERT_EQ(a->id, id);
            q.park(a, 1h);
        }
        std::vector<int> running;
        while (test_action* a = claim())
            running.push_back(a->id);
        EXPECT_EQ(running, r.running);
        EXPECT_EQ(q.size(), r.queued.size()) << "parked and running actions stay queued";
    }
}

// Parked changes hold no writer back, up to the queue's room for them; beyond it they count again.
TEST(ModifierQueue, ParkedChangesLeaveRoomUpToTheirShare)
{
    auto other_target = [](const test_action& parked, const test_action& next) { return parked.target != next.target; };
    auto claim = [&](modifier_queue<test_action>& q) {
        return q.claim(0ms, 4, one_at_a_time, [](const test_action&) { return false; }, other_target);
    };
    modifier_queue<test_action> q(1, 1);
    q.push(std::make_unique<test_action>(test_action{1, 'd', 1}), true);
    test_action* first = claim(q);
    ASSERT_NE(first, nullptr);
    auto behind_running = std::async(std::launch::async, [&] { q.wait_not_full(); });
    EXPECT_EQ(behind_running.wait_for(50ms), std::future_status::timeout) << "a running delete counts";
    q.park(first, 1h);
    EXPECT_EQ(behind_running.wait_for(2s), std::future_status::ready) << "a parked one does not";

    q.push(std::make_unique<test_action>(test_action{2, 'd', 2}), true);
    test_action* second = claim(q);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->id, 2);
    q.park(second, 1h);
    auto beyond_room = std::async(std::launch::async, [&] { q.wait_not_full(); });
    EXPECT_EQ(beyond_room.wait_for(50ms), std::future_status::timeout) << "two parked where one fits";
    EXPECT_EQ(q.take_all().size(), 2u);
    EXPECT_EQ(beyond_room.wait_for(2s), std::future_status::ready);
}

// A parked change is tried again once its delay has passed, before what waits behind it, and a
// claimer waiting for work gets it then without another wake-up.
TEST(ModifierQueue, AParkedChangeComesBackFirstWhenItsDelayEnds)
{
    auto other_target = [](const test_action& parked, const test_action& next) { return parked.target != next.target; };
    auto claim = [&](modifier_queue<test_action>& q, std::chrono::milliseconds wait) {
        return q.claim(wait, 4, one_at_a_time, [](const test_action&) { return false; }, other_target);
    };
    modifier_queue<test_action> q(4, 4);
    q.push(std::make_unique<test_action>(test_action{1, 'd', 1}), false);
    test_action* del = claim(q, 0ms);
    ASSERT_NE(del, nullptr);
    q.park(del, 200ms);
    q.push(std::make_unique<test_action>(test_action{2, 'w', 1}), false);
    EXPECT_EQ(claim(q, 0ms), nullptr) << "the same path's create went before its delete";
    auto retry = std::async(std::launch::async, [&] { return claim(q, 10s); });
    ASSERT_EQ(retry.wait_for(5s), std::future_status::ready) << "the retry never came";
    test_action* again = retry.get();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->id, 1);
    EXPECT_EQ(claim(q, 0ms), nullptr);
    q.finish(again);
    test_action* create = claim(q, 0ms);
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->id, 2);
}

// Once the drive goes, a parked change whose retry is due is not claimed again, nor is a waiting
// one: both stay for the end to report.
TEST(ModifierQueue, AClosedQueueHandsOutNothingMore)
{
    modifier_queue<test_action> q(4, 4);
    q.push(std::make_unique<test_action>(test_action{1, 'd', 1}), false);
    q.push(std::make_unique<test_action>(test_action{2, 'r', 2}), false);
    test_action* del = q.claim(0ms, 4, one_at_a_time);
    ASSERT_NE(del, nullptr);
    q.park(del, 0ms);
    q.close();
    EXPECT_EQ(q.claim(100ms, 4, one_at_a_time), nullptr);
    EXPECT_EQ(q.take_all().size(), 2u);
}

TEST(ModifierQueue, UploadSet)
{
    modifier_queue<test_action> q(1);
    auto* f = reinterpret_cast<file*>(0x1000);
    q.push(std::make_unique<test_action>(test_action{1}), false, f);
    EXPECT_EQ(q.upload_set().count(f), 1u);
    q.leave_upload_set(f);
    EXPECT_TRUE(q.upload_set().empty());
}

} // namespace
} // namespace filesys
