// Driver requests read from the drive pipe by a worker: whole, and into a buffer no larger than the
// largest request it has read.

#include "service/core/request_reader.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

std::vector<std::uint8_t> bytes_of(std::size_t size, unsigned seed)
{
    std::vector<std::uint8_t> out(size);
    std::mt19937 rng(seed);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

TEST(RequestReader, RequestsArriveWholeAndTheBufferGrowsToTheLargestOnly)
{
    auto [driver_end, service_end] = platform::message_pipe::pair();
    platform::event stop(true, false);
    std::vector<std::uint8_t> buffer(131072);
    // A write of the largest size with its head, then smaller requests that the grown buffer holds.
    for (std::size_t size : { std::size_t { 1048576 + 28 }, std::size_t { 28 }, std::size_t { 131072 + 1 } }) {
        SCOPED_TRACE(size);
        const auto message = bytes_of(size, static_cast<unsigned>(size));
        ASSERT_EQ(driver_end.write(message).status, platform::pipe_status::ok);
        std::size_t length = 0;
        ASSERT_EQ(read_request(service_end, stop, buffer, length), read_outcome::message);
        ASSERT_EQ(length, size);
        EXPECT_TRUE(std::equal(message.begin(), message.end(), buffer.begin()));
        EXPECT_EQ(buffer.size(), std::size_t { 1048576 + 28 }) << "grown past the largest request";
    }

    stop.set();
    std::size_t length = 0;
    EXPECT_EQ(read_request(service_end, stop, buffer, length), read_outcome::stop);
    stop.reset();
    driver_end.close();
    EXPECT_EQ(read_request(service_end, stop, buffer, length), read_outcome::ended);
}

} // namespace
