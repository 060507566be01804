// Who reads the drive pipe: one worker at a time, and a reader done reading wakes one parked
// worker, not all of them.

#include "service/core/reader_baton.hpp"
#include "platform/wait.hpp"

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

// A holder that serves its request quickly keeps the baton and wakes nobody; one whose request goes
// on past the bound loses it to a parked worker, which reads on while the slow request ends.
TEST(ReaderBaton, AQuickRequestKeepsTheBatonAndASlowOneLetsAParkedWorkerTakeOver)
{
    using namespace std::chrono_literals;
    reader_baton baton;
    reader_baton::seat holder;
    reader_baton::seat parked;
    reader_baton::takeover takeover(baton, parked);
    ASSERT_TRUE(baton.take_or_park(holder));
    ASSERT_FALSE(baton.take_or_park(parked));

    baton.begin_serving(holder);
    EXPECT_TRUE(baton.end_serving(holder)) << "a quick request lost the baton";
    std::this_thread::sleep_for(reader_baton::overdue_after * 3);
    platform::waitable* quick[] = { &parked.handed_over, &takeover };
    EXPECT_EQ(platform::wait_any(quick, 0), platform::wait_timeout) << "a quick request woke a parked worker";
    EXPECT_TRUE(holder.holds);

    baton.begin_serving(holder);
    platform::waitable* slow[] = { &parked.handed_over, &takeover };
    EXPECT_EQ(platform::wait_any(slow, 10000), 1u) << "the pipe stayed with a request past the bound";
    EXPECT_TRUE(parked.holds);
    EXPECT_FALSE(baton.end_serving(holder)) << "the slow holder still thinks it holds the baton";
    EXPECT_FALSE(holder.holds);

    // The old holder parks; the new one passes the baton to it as usual.
    EXPECT_FALSE(baton.take_or_park(holder));
    baton.pass(parked);
    EXPECT_TRUE(holder.handed_over.wait(0));
    EXPECT_TRUE(holder.holds);
}

// Workers that keep the baton across quick requests and now and then serve a slow one: the pipe
// is never read by two at once, and every slow request gives the pipe to another worker.
TEST(ReaderBaton, KeptAndTakenOverBatonsAreNeverHeldTwice)
{
    using namespace std::chrono_literals;
    reader_baton baton;
    constexpr int workers = 4;
    constexpr int turns = 300;
    std::atomic<int> reading = 0;
    std::atomic<int> most_reading = 0;
    std::atomic<int> reads = 0;
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            reader_baton::seat seat;
            reader_baton::takeover takeover(baton, seat);
            bool kept = false;
            for (int t = 0; t < turns; ++t) {
                if (!kept && !baton.take_or_park(seat)) {
                    platform::waitable* objects[] = { &seat.handed_over, &takeover };
                    if (platform::wait_any(objects, 10000) == platform::wait_timeout) {
                        ADD_FAILURE() << "a parked worker never got the baton";
                        if (baton.leave(seat)) baton.pass(seat);
                        return;
                    }
                }
                const int now = ++reading;
                int seen = most_reading.load();
                while (now > seen && !most_reading.compare_exchange_weak(seen, now)) { }
                ++reads;
                --reading;
                baton.begin_serving(seat);
                if (t % 10 == 0) std::this_thread::sleep_for(3ms);
                kept = baton.end_serving(seat);
            }
            if (kept) baton.pass(seat);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(most_reading.load(), 1);
    EXPECT_EQ(reads.load(), workers * turns);
}

} // namespace
