// Reads of missing data that no stream serves, over the in-memory server: a file read in more and
// more places fetches larger spans, each span is one server request, and the bytes are the server's.
#include "service/cache/sequential_detector.hpp"
#include "service/cache/tests/tree_fixture.hpp"
#include "tests/support/random_bytes.hpp"

#include <span>

namespace filesys::testing {
namespace {

constexpr uint32_t block = 65536;
constexpr uint32_t piece = 4096;

class random_read_tree : public tree_test {
protected:
    void SetUp() override
    {
        tree_test::SetUp();
        layer_.put_file("/big.bin", data_);
    }

    // A 4 KiB read at the start of block b (or what is left of the file there).
    bool read_at(file* f, uint64_t b, uint64_t in_block = 0)
    {
        const uint64_t at = b * block + in_block;
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(piece, data_.size() - at));
        std::string buf(n, '\0');
        return geo_->read(f, at, n, buf.data()) == n && buf.compare(0, n, data_, at, n) == 0;
    }

    unsigned requests() const { return layer_.count(fake_network_layer::op_read); }

    // A 4 KiB read a little into each step's block, a tick apart, then the direct requests the
    // server has seen so far.
    struct step {
        uint64_t block;
        unsigned requests;
    };
    void walk(file* f, std::span<const step> steps)
    {
        for (const step& s : steps) {
            tick_.advance(1);
            ASSERT_TRUE(read_at(f, s.block, 100)) << "block " << s.block;
            EXPECT_EQ(requests(), s.requests) << "after block " << s.block;
        }
    }

    std::string data_ = testsupport::random_bytes(400 * block + 777, 9);
};

TEST_F(random_read_tree, MissedReadsFetchGrowingSpansInOneRequestEach)
{
    file* f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    // Blocks far enough apart that no read fills a gap behind it: the requests the server has
    // seen after each read.
    const step steps[] = {
        {0, 1}, {10, 2}, {20, 3}, {30, 4}, // one block each
        {40, 5}, {41, 5},                  // two blocks in one request: the second is there
        {50, 6}, {60, 7}, {70, 8},
        {80, 9}, {81, 9}, {83, 9}, {84, 10}, // four blocks
        {100, 11}, {110, 12}, {120, 13},
        {130, 14}, {137, 14}, {138, 15}, // eight blocks
        {150, 16}, {170, 17}, {190, 18},
        {210, 19}, {225, 19}, {226, 20}, // sixteen, the most
        {250, 21}, {280, 22}, {310, 23}, {340, 24}, {370, 25}, {385, 25}, {386, 26},
    };
    walk(f, steps);
    close_handle(f);
}

TEST_F(random_read_tree, ASpanPastTheServersEndStillGivesTheReadItsBytes)
{
    // The listing promises more than the server holds: the span reaches past the real end.
    layer_.announce_size("/big.bin", data_.size() + 20 * block);
    file* f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    for (uint64_t b : {0, 100, 200, 300, 350})
        ASSERT_TRUE(read_at(f, b)) << "block " << b;
    // The span now takes in the next block too, which the server holds only in part.
    ASSERT_EQ(sequential_detector::fetch_span(5), 2u);
    EXPECT_TRUE(read_at(f, data_.size() / block - 1));
    close_handle(f);
}

class random_read_engine_tree : public random_read_tree {
protected:
    void configure(geometry_config& c) override { c.use_sync_reading = true; }
};

TEST_F(random_read_engine_tree, SpansOfReadsAllOverGoDirectlyWithoutRestartingTheStream)
{
    file* f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    // The first read starts the stream; the others are beyond what it buffers or serves ahead,
    // a tick apart, so a range that continued one of them would look like a reader moving on.
    const step steps[] = {{0, 0},   {210, 1}, {230, 2}, {250, 3}, {270, 4},
                          {290, 5}, {291, 5}, {310, 6}, {330, 7}, {331, 7}};
    walk(f, steps);
    EXPECT_EQ(layer_.count(fake_network_layer::op_stream), 1u) << "the stream started once";
    close_handle(f);
}

} // namespace
} // namespace filesys::testing
