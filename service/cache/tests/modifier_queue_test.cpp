#include "service/cache/modifier_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace filesys {
namespace {

using namespace std::chrono_literals;

struct test_action {
    int id;
};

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
    q.pop_head();
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "one action still queued";
    q.pop_head();
    waiter.get();
    EXPECT_TRUE(pushed);
    ASSERT_NE(q.head(0ms), nullptr);
    EXPECT_EQ(q.head(0ms)->id, 3);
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
    q.pop_head();
    EXPECT_EQ(waiter.wait_for(2s), std::future_status::ready);
}

TEST(ModifierQueue, HeadStaysUntilPoppedAndOrderIsKept)
{
    modifier_queue<test_action> q(4);
    EXPECT_EQ(q.head(10ms), nullptr);
    for (int i = 1; i <= 3; ++i)
        q.push(std::make_unique<test_action>(test_action{i}), false);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(q.head(0ms)->id, i);
        ASSERT_EQ(q.head(0ms)->id, i);
        q.pop_head();
    }
    EXPECT_TRUE(q.wait_empty_until(std::chrono::steady_clock::now()));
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
