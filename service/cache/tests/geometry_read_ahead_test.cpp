// The tree's reads through the read-ahead engine over the in-memory server: a file read from
// start to end costs one server read, reads elsewhere go directly, and the bytes are the server's.
#include "service/cache/tests/tree_fixture.hpp"

#include <future>
#include <random>
#include <thread>

namespace filesys::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t block = 65536;

std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

class read_ahead_tree : public tree_test {
protected:
    void SetUp() override
    {
        tree_test::SetUp();
        geo_.reset();
        config_.use_sync_reading = true;
        config_.initial_cache_size = 256;
        geo_ = std::make_unique<geometry>(&conn_, &conn_, &layer_, config_);
        layer_.put_file("/big.bin", data_);
    }

    // What the store asks for comes in reads of `piece` bytes, as the driver sends them, a
    // millisecond apart.
    bool read_through(file* f, uint64_t from, uint64_t to, uint32_t piece)
    {
        std::string buf(piece, '\0');
        for (uint64_t at = from; at < to; at += piece) {
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(piece, to - at));
            if (geo_->read(f, at, n, buf.data()) != n || buf.compare(0, n, data_, at, n) != 0) {
                ADD_FAILURE() << "read at " << at;
                return false;
            }
            tick_.advance(1);
        }
        return true;
    }

    std::string data_ = random_bytes(100 * block + 777, 5);
};

TEST_F(read_ahead_tree, AFileReadFromStartToEndIsOneServerRead)
{
    file* f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(read_through(f, 0, data_.size(), 131072));
    EXPECT_EQ(layer_.count(fake_network_layer::op_stream), 1u);
    EXPECT_EQ(layer_.count(fake_network_layer::op_read), 0u) << "no direct reads";
    close_handle(f);
}

TEST_F(read_ahead_tree, AReadElsewhereGoesDirectlyAndReadingOnFromThereStreamsAgain)
{
    // Elsewhere: farther than a read arriving early may be ahead of its stream.
    data_ = random_bytes(200 * block + 777, 5);
    layer_.put_file("/big.bin", data_);
    file* f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(read_through(f, 0, 4 * block, block));
    // The first block there is fetched directly; the reader then continues, which restarts the
    // stream at the second.
    ASSERT_TRUE(read_through(f, 180 * block, data_.size(), block));
    EXPECT_EQ(layer_.count(fake_network_layer::op_read), 1u);
    EXPECT_EQ(layer_.count(fake_network_layer::op_stream), 2u);
    close_handle(f);
}

TEST_F(read_ahead_tree, ClosingAndReopeningStartsAFreshStreamAndCachedBlocksNeedNone)
{
    file* f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(read_through(f, 0, 10 * block, block));
    close_handle(f);
    f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(read_through(f, 0, 4 * block, block)) << "served from the cache";
    EXPECT_EQ(layer_.count(fake_network_layer::op_stream), 1u);
    ASSERT_TRUE(read_through(f, 10 * block, 20 * block, block));
    EXPECT_EQ(layer_.count(fake_network_layer::op_stream), 2u);
    EXPECT_EQ(layer_.count(fake_network_layer::op_read), 0u);
    close_handle(f);
}

TEST_F(read_ahead_tree, AFailedStreamFallsBackToDirectReads)
{
    layer_.fail_next(fake_network_layer::op_stream, 1000);
    file* f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(read_through(f, 0, 3 * block, block));
    // The second read continued the first, so its miss fetched its block and the next together.
    EXPECT_EQ(layer_.count(fake_network_layer::op_read), 2u) << "block 0, then blocks 1 and 2 in one request";
    close_handle(f);
}

TEST_F(read_ahead_tree, AReadOnAStalledStreamFallsBackToADirectRead)
{
    geo_.reset();
    config_.sync_reader_wait_ms = 100;
    geo_ = std::make_unique<geometry>(&conn_, &conn_, &layer_, config_);
    layer_.hold_streams_after(4 * block);
    file* f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    auto reading = std::async(std::launch::async, [&] { return read_through(f, 0, 12 * block, block); });
    const bool ended = reading.wait_for(10s) == std::future_status::ready;
    layer_.release_streams();
    ASSERT_TRUE(ended) << "a read waits on the stalled stream";
    EXPECT_TRUE(reading.get());
    EXPECT_EQ(layer_.count(fake_network_layer::op_stream), 1u);
    EXPECT_GT(layer_.count(fake_network_layer::op_read), 0u) << "what the stream held back came directly";
    close_handle(f);
}

TEST_F(read_ahead_tree, TwoReadersOfOneFileGetTheirOwnBytes)
{
    file* f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    std::thread other([&] { EXPECT_TRUE(read_through(f, 50 * block, 100 * block, block)); });
    EXPECT_TRUE(read_through(f, 0, 50 * block, block));
    other.join();
    close_handle(f);
}

} // namespace
} // namespace filesys::testing
