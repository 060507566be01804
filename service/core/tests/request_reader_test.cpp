// Driver requests read from the drive pipe by a worker: whole, a request longer than the worker's
// own buffer into a shared spare sized to it, and only a few spares kept.

#include "service/core/request_reader.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

// Deterministic filler: the same size and seed always give the same bytes, so a mismatch points at
// the reader and not at the data.
std::vector<std::uint8_t> bytes_of(std::size_t size, unsigned seed)
{
    std::vector<std::uint8_t> out(size);
    std::mt19937 rng(seed);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

TEST(RequestReader, RequestsArriveWholeAndOnlyTheLongOnesTakeASpare)
{
    auto [driver_end, service_end] = platform::message_pipe::pair();
    platform::event stop(true, false);
    request_buffers spares(2);
    std::vector<std::uint8_t> own(131072);
    // The longest request the cases send. The first case sends it before any spare exists, and the
    // last sends it again after a spare was given back.
    constexpr std::size_t largest_write = 1048576 + 28;
    const struct {
        std::size_t size;
        bool spare;
    } cases[] = { { largest_write, true }, { 28, false }, { 131072, false }, { 131072 + 1, true }, { largest_write, true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto message = bytes_of(c.size, static_cast<unsigned>(c.size));
        ASSERT_EQ(driver_end.write(message).status, platform::pipe_status::ok);
        std::vector<std::uint8_t> large;
        std::size_t length = 0;
        ASSERT_EQ(read_request(service_end, stop, own, spares, large, length), read_outcome::message);
        ASSERT_EQ(length, c.size);
        EXPECT_EQ(own.size(), 131072u) << "the worker's own buffer never grows";
        ASSERT_EQ(large.empty(), !c.spare);
        const auto& in = c.spare ? large : own;
        EXPECT_TRUE(std::equal(message.begin(), message.end(), in.begin()));
        if (c.spare) {
            EXPECT_EQ(large.size(), largest_write) << "a spare is no larger than the longest request it held";
        }
        // Called every round, also with the empty vector of a case that took no spare.
        spares.give_back(std::move(large));
    }

    stop.set();
    std::vector<std::uint8_t> large;
    std::size_t length = 0;
    // With stop set, the reader returns stop without reading. After the reset, closing the driver
    // end makes the next read report ended.
    EXPECT_EQ(read_request(service_end, stop, own, spares, large, length), read_outcome::stop);
    stop.reset();
    driver_end.close();
    EXPECT_EQ(read_request(service_end, stop, own, spares, large, length), read_outcome::ended);
}

TEST(RequestReader, OnlyAFewSparesAreKept)
{
    request_buffers spares(2);
    for (std::size_t size : { 100u, 200u, 300u })
        spares.give_back(std::vector<std::uint8_t>(size));
    spares.give_back(std::vector<std::uint8_t>(max_presized_request + 1));
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 3; ++i)
        sizes.push_back(spares.take().size());
    // Taken newest first, only the 200 and 100 buffers remain: the 300 and the one over
    // max_presized_request were not kept, and a take from the empty pool gives an empty vector.
    EXPECT_EQ(sizes, (std::vector<std::size_t> { 200, 100, 0 }));
}

} // namespace

// The worker reading the pipe is woken for a queued job (a timer's), before a request waiting on
// the pipe, and reads nothing then; without jobs the request comes.
TEST(RequestReader, AQueuedJobEndsTheWaitBeforeTheNextRequest)
{
    auto [driver_end, service_end] = platform::message_pipe::pair();
    platform::event stop(true, false);
    platform::event jobs(true, false);
    request_buffers spares(2);
    std::vector<std::uint8_t> own(4096);
    std::vector<std::uint8_t> large;
    std::size_t length = 0;
    const auto message = bytes_of(28, 1);
    jobs.set();
    // The job outcome comes first whether or not a message waits. The message stays in the pipe
    // until jobs is reset.
    EXPECT_EQ(read_request(service_end, stop, own, spares, large, length, &jobs), read_outcome::job);
    ASSERT_EQ(driver_end.write(message).status, platform::pipe_status::ok);
    EXPECT_EQ(read_request(service_end, stop, own, spares, large, length, &jobs), read_outcome::job);
    jobs.reset();
    ASSERT_EQ(read_request(service_end, stop, own, spares, large, length, &jobs), read_outcome::message);
    EXPECT_EQ(length, message.size());
    EXPECT_TRUE(std::equal(message.begin(), message.end(), own.begin()));
}
