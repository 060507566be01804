// What a handle may gather: writes that follow one another within its bound and the bound of all
// handles together, none once stopped, and failures kept for the handle's flush.

#include "driver/gathered_writes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using qmfs::gathered_writes;

// A buffer of n copies of fill. These tests check only sizes and offsets, so the content never
// matters.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill = 1) { return std::vector<std::uint8_t>(n, fill); }

TEST(gathered_writes, runs_follow_one_another_within_the_bounds)
{
    struct step {
        std::uint64_t offset;
        std::size_t length;
        bool taken;
    };
    struct case_ {
        const char* name;
        std::vector<step> steps;
    };
    // In "up to the bound", bound-1 bytes plus 1 fill the handle exactly, so they are taken. The
    // next byte would make bound+1 and is refused.
    constexpr std::size_t bound = gathered_writes::max_handle_bytes;
    const std::vector<case_> cases = {
        {"in order", {{0, 100, true}, {100, 50, true}, {150, 1, true}}},
        {"a gap", {{0, 100, true}, {200, 10, false}}},
        {"back again", {{0, 100, true}, {0, 100, false}}},
        {"a first write anywhere", {{5000, 10, true}, {5010, 10, true}}},
        {"up to the bound", {{0, bound - 1, true}, {bound - 1, 1, true}, {bound, 1, false}}},
        {"one write past the bound", {{0, bound + 1, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gathered_writes g;
        g.start(7, 70, true);
        // held sums the lengths of the taken steps. first is the offset of the first taken step,
        // because a run starts wherever its first write lands: in "a first write anywhere", first
        // is 5000 and held is 20.
        std::size_t held = 0;
        std::uint64_t first = 0;
        for (const auto& s : c.steps) {
            const auto data = bytes(s.length);
            EXPECT_EQ(g.add(7, s.offset, data), s.taken) << "at " << s.offset;
            if (s.taken && held == 0)
                first = s.offset;
            held += s.taken ? s.length : 0;
        }
        // holding is asked by the second value given to start. No handle was started with 71.
        EXPECT_TRUE(g.holding(71).empty());
        // When every step was refused, as in "one write past the bound", nothing is held and take
        // finds no run.
        if (held == 0) {
            EXPECT_TRUE(g.holding(70).empty());
            EXPECT_FALSE(g.take(7));
            continue;
        }
        EXPECT_EQ(g.holding(70), std::vector<std::uint64_t>{7});
        auto run = g.take(7);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->offset, first);
        EXPECT_EQ(run->bytes.size(), held);
        // take empties the handle's run, so a second take finds nothing and holding() with no
        // argument lists no handle.
        EXPECT_FALSE(g.take(7)) << "taken once";
        EXPECT_TRUE(g.holding().empty());
    }
}

TEST(gathered_writes, all_handles_together_stay_within_their_bound_and_a_stopped_file_gathers_nothing)
{
    gathered_writes g;
    const std::size_t per = gathered_writes::max_handle_bytes;
    // handles is the number of full handles that fit in the total bound. Once the first handles
    // have each filled their own bound, handle handles+1 has no room, even for one byte.
    const std::size_t handles = gathered_writes::max_total_bytes / per;
    for (std::uint32_t h = 1; h <= handles + 1; ++h)
        g.start(h, 100 + h, true);
    for (std::uint32_t h = 1; h <= handles; ++h)
        ASSERT_TRUE(g.add(h, 0, bytes(per))) << h;
    EXPECT_FALSE(g.add(handles + 1, 0, bytes(1))) << "past the bound of all handles";
    // Taking handle 1's run frees per bytes of the total, which lets the last handle's byte in.
    ASSERT_TRUE(g.take(1));
    EXPECT_TRUE(g.add(handles + 1, 0, bytes(1))) << "room again once a run was taken";

    // The third argument of start decides whether the handle gathers at all. stop(9) ends
    // gathering for handles started with 9, while gathers(500) stays true until the handle ends.
    g.start(500, 9, true);
    g.start(501, 9, false);
    EXPECT_FALSE(g.add(501, 0, bytes(1))) << "a handle made not to gather";
    g.stop(9);
    EXPECT_FALSE(g.add(500, 0, bytes(1)));
    EXPECT_TRUE(g.gathers(500)) << "still counted until its release";
    EXPECT_FALSE(g.order_of(999)) << "a handle that never gathered";
}

TEST(gathered_writes, a_failure_sent_for_another_call_waits_for_the_handles_flush)
{
    gathered_writes g;
    g.start(3, 30, true);
    // Only the first failure is kept: 28 is never reported. take_failure hands out 5 once and then
    // answers 0, as it does after end.
    g.set_failed(3, 5);
    g.set_failed(3, 28);
    EXPECT_EQ(g.take_failure(3), 5) << "the first failure";
    EXPECT_EQ(g.take_failure(3), 0) << "answered once";
    g.end(3);
    EXPECT_FALSE(g.gathers(3));
    EXPECT_EQ(g.take_failure(3), 0);
}

TEST(gathered_writes, most_of_the_files_made_lately_must_have_been_written_in_pieces)
{
    gathered_writes g;
    std::uint32_t next = 1;
    auto made = [&](int writes) {
        const std::uint32_t h = next++;
        // Started not to gather, count_write still counts each write of the file for the choice
        // below.
        g.start(h, h, false);
        for (int i = 0; i < writes; ++i)
            g.count_write(h);
        g.end(h);
    };
    // files_looked_at-1 files with two writes each are one too few. The next one tips
    // worth_gathering. Then whole files with one write push out the oldest, leaving exactly
    // files_written_in_pieces written in pieces. One more file with no writes pushes out another
    // and drops below.
    for (std::size_t i = 0; i + 1 < gathered_writes::files_looked_at; ++i)
        made(2);
    EXPECT_FALSE(g.worth_gathering()) << "too few files yet";
    made(2);
    EXPECT_TRUE(g.worth_gathering());
    // The oldest go first: enough files written whole tip it over.
    const std::size_t whole = gathered_writes::files_looked_at - gathered_writes::files_written_in_pieces;
    for (std::size_t i = 0; i < whole; ++i)
        made(1);
    EXPECT_TRUE(g.worth_gathering()) << "still enough in pieces";
    made(0);
    EXPECT_FALSE(g.worth_gathering());
}

} // namespace
