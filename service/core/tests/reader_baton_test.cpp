// Who reads the drive pipe: one worker at a time, and a reader done reading wakes one parked
// worker, not all of them.

#include "service/core/reader_baton.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(ReaderBaton, PassingWakesOneParkedWorkerAndAFreeBatonGoesToTheNextComer)
{
    reader_baton baton;
    std::array<reader_baton::seat, 4> seats;
    ASSERT_TRUE(baton.take_or_park(seats[0]));
    for (std::size_t i = 1; i < seats.size(); ++i)
        EXPECT_FALSE(baton.take_or_park(seats[i])) << "held: the others park";

    auto signalled = [&] {
        std::vector<std::size_t> woken;
        for (std::size_t i = 0; i < seats.size(); ++i)
            if (seats[i].handed_over.wait(0)) woken.push_back(i);
        return woken;
    };
    baton.pass(seats[0]);
    const auto first = signalled();
    ASSERT_EQ(first.size(), 1u) << "one worker woken";
    EXPECT_TRUE(seats[first[0]].holds);

    // The one that left before the baton came never gets it; the last parked one does.
    std::size_t leaving = 0;
    std::size_t staying = 0;
    for (std::size_t i = 1; i < seats.size(); ++i) {
        if (i == first[0]) continue;
        (leaving == 0 ? leaving : staying) = i;
    }
    EXPECT_FALSE(baton.leave(seats[leaving]));
    baton.pass(seats[first[0]]);
    EXPECT_EQ(signalled(), std::vector<std::size_t> { staying });
    EXPECT_FALSE(seats[leaving].holds);

    // Nobody parked: the baton lies free, and whoever comes next holds it without waiting.
    baton.pass(seats[staying]);
    EXPECT_TRUE(signalled().empty());
    EXPECT_TRUE(baton.take_or_park(seats[leaving]));
    EXPECT_FALSE(baton.take_or_park(seats[0]));
    baton.pass(seats[leaving]);
    // A worker woken by something else after the baton came to it holds it, its signal spent.
    EXPECT_TRUE(baton.leave(seats[0]));
    EXPECT_TRUE(signalled().empty());
    baton.pass(seats[0]);
    EXPECT_TRUE(baton.take_or_park(seats[1]));
}

TEST(ReaderBaton, ManyWorkersNeverHoldItTogetherAndNoneIsLeftParked)
{
    reader_baton baton;
    constexpr int workers = 6;
    constexpr int turns = 2000;
    std::atomic<int> in_hand = 0;
    std::atomic<int> most_in_hand = 0;
    int reads = 0; // guarded by the baton alone
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            reader_baton::seat seat;
            for (int t = 0; t < turns; ++t) {
                if (!baton.take_or_park(seat)) {
                    // Now and then a wake-up for something else comes first.
                    const bool other_first = t % 7 == 0;
                    if (!seat.handed_over.wait(other_first ? 0 : 10000)) {
                        if (!other_first) {
                            ADD_FAILURE() << "a parked worker was never handed the baton";
                            return;
                        }
                        if (baton.leave(seat)) baton.pass(seat);
                        --t;
                        continue;
                    }
                }
                const int now = ++in_hand;
                int seen = most_in_hand.load();
                while (now > seen && !most_in_hand.compare_exchange_weak(seen, now)) { }
                ++reads;
                --in_hand;
                baton.pass(seat);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(most_in_hand.load(), 1);
    EXPECT_EQ(reads, workers * turns);
    reader_baton::seat late;
    EXPECT_TRUE(baton.take_or_park(late)) << "free once every worker passed it on";
}

} // namespace
