/*
 * Drives wnd_man through a fixture whose clock is the field now and whose map and unmap callbacks
 * log each view's first block and count. The tests check window placement, reuse of idle views,
 * the view limit, time-out sweeps with a wrapping clock, teardown and a failed mapping, all by the
 * spans logged. Most tests set window_blocks and the total before asking for views.
 */
#include "service/cache/wnd_man.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

class views : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock lambda reads now on each call, so a test moves time just by assigning to it.
        mgr = wnd_man::create([this] { return now; });
        mgr->set_functions(
            [this](wnd_man::view& v) {
                mapped.push_back({v.first, v.count});
                // Gives the n-th mapping the base 0x10000 × n, a distinct non-null address per
                // mapping; the failed-mapping test expects that a view whose base is left unset is
                // not handed out.
                v.base = reinterpret_cast<std::byte*>(std::uintptr_t{0x10000} * (mapped.size()));
            },
            [this](const wnd_man::view& v) { unmapped.push_back({v.first, v.count}); });
    }

    using span = std::pair<std::uint32_t, std::uint32_t>;
    std::uint32_t now = 0;
    std::vector<span> mapped;
    std::vector<span> unmapped;
    std::shared_ptr<wnd_man> mgr;
};

TEST_F(views, placement_centres_the_block_and_stays_inside_the_cache)
{
    struct case_t {
        std::uint32_t total, window, block;
        span expect;
    };
    // The expectations pin exact spans: block 1000 still gets a full window ending at block 1023
    // (960..1023), a cache smaller than the window is mapped whole, and a window of one block
    // still maps four.
    for (auto c : {case_t{1024, 64, 0, {0, 64}}, case_t{1024, 64, 100, {65, 64}},
                   case_t{1024, 64, 1000, {960, 64}}, case_t{40, 64, 0, {0, 40}}, case_t{40, 64, 20, {0, 40}},
                   case_t{40, 64, 39, {0, 40}}, case_t{1024, 1, 500, {497, 4}}}) {
        mgr->window_blocks = c.window;
        mgr->set_total_blocks(c.total);
        EXPECT_EQ(mgr->place_window(c.block, c.block), c.expect) << c.total << " " << c.block;
    }
}

TEST_F(views, an_idle_view_is_reused_without_mapping)
{
    mgr->window_blocks = 64;
    mgr->set_total_blocks(1024);
    // Block 100 falls in the window starting at 65, which covers blocks 65 to 128.
    auto v = mgr->get_view(100, 100);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->first, 65u);
    v.reset();
    EXPECT_EQ(mgr->idle_views(), 1u);
    // Block 128 is still inside the idle view, so it is handed out again with no second mapping
    // logged; 129 lies past it and needs one.
    auto again = mgr->get_view(128, 128);
    EXPECT_EQ(mgr->idle_views(), 0u);
    EXPECT_EQ(mapped.size(), 1u);
    auto other = mgr->get_view(129, 129);
    EXPECT_EQ(mapped.size(), 2u);
}

TEST_F(views, releasing_over_the_limit_unmaps_the_view_idle_longest)
{
    // With one-block windows each view spans four blocks, so a request for 10·i+3 maps blocks 10·i
    // to 10·i+3 and the 31 views never overlap.
    mgr->view_limit = 30;
    mgr->window_blocks = 1;
    mgr->set_total_blocks(1000);
    std::vector<wnd_man::view_ref> held;
    for (std::uint32_t i = 0; i < 31; ++i)
        held.push_back(mgr->get_view(10 * i + 3, 10 * i + 3));
    EXPECT_EQ(mgr->mapped_views(), 31u);
    EXPECT_TRUE(unmapped.empty()) << "views in use stay mapped";
    held[5].reset();  // the only idle one goes at once
    EXPECT_EQ(unmapped, (std::vector<span>{{50, 4}}));
    EXPECT_EQ(mgr->mapped_views(), 30u);
    // Releasing at ticks 0 and 1 leaves 30 mapped, which is within the limit, so both views stay
    // idle and mapped.
    held[1].reset();
    now = 1;
    held[2].reset();
    EXPECT_EQ(mgr->mapped_views(), 30u);
    held.push_back(mgr->get_view(500, 500));
    held.push_back(mgr->get_view(600, 600));
    held.back().reset();  // 32 mapped: the two released longest ago go
    // The view at 600, released last, stays mapped, while those at 10 and 20, idle since ticks 0
    // and 1, are unmapped in that order.
    EXPECT_EQ(unmapped, (std::vector<span>{{50, 4}, {10, 4}, {20, 4}}));
    EXPECT_EQ(mgr->mapped_views(), 30u);
}

TEST_F(views, sweep_unmaps_views_idle_for_the_time_out)
{
    mgr->window_blocks = 4;
    mgr->set_total_blocks(100);
    // The view goes idle at 1000; the sweeps at 2500 and 3000 leave it, and the one at 3500, 2500
    // ticks after release, unmaps it.
    now = 1000;
    mgr->get_view(10, 10).reset();
    now = 2500;
    mgr->sweep();
    EXPECT_TRUE(unmapped.empty()) << "idle 1500 ms";
    now = 3000;
    mgr->sweep();
    EXPECT_TRUE(unmapped.empty()) << "less than 1000 ms after a sweep that found idle views";
    now = 3500;
    mgr->sweep();
    EXPECT_EQ(unmapped.size(), 1u);
    EXPECT_EQ(mgr->mapped_views(), 0u);
}

TEST_F(views, sweep_keeps_views_in_use_and_ticks_wrap)
{
    // Starts 256 ticks before the 32-bit clock wraps, so adding 2000 lands at 1744 and the idle
    // time must still be measured across the wrap.
    now = 0xFFFFFF00u;
    mgr = wnd_man::create([this] { return now; });
    mgr->set_functions([](wnd_man::view& v) { v.base = reinterpret_cast<std::byte*>(0x10000); },
                       [this](const wnd_man::view& v) { unmapped.push_back({v.first, v.count}); });
    mgr->set_total_blocks(100);
    auto in_use = mgr->get_view(50, 50);
    mgr->get_view(5, 5).reset();
    now += 2000;  // wraps past zero
    mgr->sweep();
    EXPECT_EQ(unmapped.size(), 1u);
    EXPECT_EQ(mgr->mapped_views(), 1u);
}

TEST_F(views, destruction_unmaps_every_view_and_views_sharing_a_start_are_kept_apart)
{
    mgr->window_blocks = 64;
    // A total below the window clamps the first view to 30 blocks; after the total grows, a view
    // from the same start block 0 is a separate 64-block mapping, and destroying the manager
    // unmaps both in the order logged.
    mgr->set_total_blocks(30);
    auto small = mgr->get_view(5, 5);
    EXPECT_EQ(small->count, 30u);
    mgr->set_total_blocks(200);  // the cache grew
    auto large = mgr->get_view(34, 34);
    EXPECT_EQ(large->first, 0u);
    EXPECT_EQ(large->count, 64u);
    small.reset();
    large.reset();
    EXPECT_EQ(mgr->mapped_views(), 2u);
    mgr.reset();
    EXPECT_EQ(unmapped, (std::vector<span>{{0, 30}, {0, 64}}));
}

TEST_F(views, a_failed_mapping_gives_no_view)
{
    // A mapper that leaves base unset stands for a mapping that failed.
    mgr->set_functions([](wnd_man::view&) {}, [](const wnd_man::view&) {});
    mgr->set_total_blocks(10);
    EXPECT_FALSE(mgr->get_view(1, 1));
    EXPECT_EQ(mgr->mapped_views(), 0u);
}

}  // namespace
