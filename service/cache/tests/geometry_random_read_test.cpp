// Reads of missing data that no stream serves, over the in-memory server: a file read in more and
// more places fetches larger spans, each span is one server request, and the bytes are the server's.
#include "service/cache/sequential_detector.hpp"
#include "service/cache/tests/tree_fixture.hpp"
#include "tests/support/random_bytes.hpp"

#include <span>
#include <vector>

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

    // Direct reads: of ranges with the read-ahead engine, of block lists without it.
    unsigned requests() const
    {
        return layer_.count(fake_network_layer::op_read) + layer_.count(fake_network_layer::op_blocks);
    }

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

TEST_F(random_read_tree, SpansGrowWhileReadsComeToThemAndShrinkWhenNoneDo)
{
    file* f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    // The direct requests the server has seen after each read; a span is one request.
    const step steps[] = {
        {0, 1},                        // the file's first miss: its block
        {1, 2}, {2, 2},                // the block after it was read: two blocks
        {3, 3}, {6, 3},                // four
        {7, 4}, {14, 4},               // eight
        {15, 5}, {30, 5},              // sixteen, the most
        {31, 6}, {46, 6}, {47, 7},
        {100, 8}, {107, 8},            // nothing came to the last span: eight
        {150, 9},                      // a read came to it: sixteen
        {200, 10}, {250, 11}, {300, 12}, {301, 12}, // none did: eight, four, two
        {302, 13}, {305, 13},          // four again
        // The small cache has long since given those blocks to the later spans: read again,
        // the block comes with its span again.
        {15, 14}, {16, 14}, {22, 14},
    };
    walk(f, steps);
    close_handle(f);
}

TEST_F(random_read_tree, ASpanPastTheServersEndStillGivesTheReadItsBytes)
{
    // The listing promises more than the server holds: a span reaches past the real end.
    layer_.announce_size("/big.bin", data_.size() + 20 * block);
    file* f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    // Block 400 is the server's last, short one; the span of the read at 399 takes it in and
    // fails, and the read alone then fetches its own block.
    const step steps[] = {{392, 1}, {393, 2}, {394, 2}, {395, 3}, {398, 3}, {399, 5}};
    walk(f, steps);
    close_handle(f);
}

// The drive's settings at a smaller scale: the promotion distance a sixteenth of the cache.
void roomy(geometry_config& c)
{
    c.initial_cache_size = 64;
    c.read_buffer_size = 4;
}

class roomy_random_read_tree : public random_read_tree {
protected:
    void configure(geometry_config& c) override { roomy(c); }
};

TEST_F(roomy_random_read_tree, AFileReadAllOverComesInGrowingAlignedSpansThatStay)
{
    file* f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    // Blocks five apart. Every eighth scattered miss doubles the span, aligned to its size; a
    // read in a span fetched before is served locally.
    std::vector<step> steps;
    for (uint64_t b = 0; b < 120; b += 5)
        steps.push_back({b, static_cast<unsigned>(b / 5 + 1)}); // one request per read
    const step later[] = {
        {120, 25}, {125, 25},          // eight blocks from 120: 125 is among them
        {130, 26}, {135, 26}, {140, 27},
        {145, 28}, {150, 28},          // 145 starts the next eight
        {155, 29}, {160, 30}, {165, 30}, {170, 31}, {175, 31}, {180, 32},
        {185, 33}, {190, 33},          // sixteen from 176: only the eight not there yet
        {195, 34}, {200, 34}, {205, 34},
    };
    steps.insert(steps.end(), std::begin(later), std::end(later));
    walk(f, steps);
    // Far more than the cache held at first, all kept: read again, nothing is asked.
    for (const step& s : steps)
        ASSERT_TRUE(read_at(f, s.block, 3000)) << "block " << s.block;
    EXPECT_EQ(requests(), 34u);
    close_handle(f);
}

// A cache that may not grow to hold the file: a read all over fetches its block alone, and the
// blocks stay while the cache has room for them.
class capped_random_read_tree : public roomy_random_read_tree {
protected:
    void configure(geometry_config& c) override
    {
        roomy_random_read_tree::configure(c);
        c.max_cache_size = 300;
    }
};

TEST_F(capped_random_read_tree, ReadsAllOverAFileLargerThanTheCacheMayGrowAskOncePerBlock)
{
    file* f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    // Forty blocks five apart: far more than the promotion distance, within the cache.
    for (int pass = 0; pass < 3; ++pass) {
        for (uint64_t b = 0; b < 200; b += 5) {
            tick_.advance(1);
            ASSERT_TRUE(read_at(f, b, 100)) << "block " << b << ", pass " << pass;
        }
        EXPECT_EQ(requests(), 40u) << "after pass " << pass;
    }
    close_handle(f);
}

class random_read_engine_tree : public random_read_tree {
protected:
    void configure(geometry_config& c) override { c.use_sync_reading = true; }
};

TEST_F(random_read_engine_tree, ASpanGoesDirectlyWithoutRestartingTheStream)
{
    file* f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    // The first read starts the stream; a read elsewhere goes directly, and the read after it
    // moves the stream there. Far beyond what it buffers, a read goes directly again, and a read
    // a little after that fetches a span whose second block would look like a reader moving on.
    const step steps[] = {{0, 0}, {210, 1}, {211, 1}, {212, 1}, {350, 2}, {355, 3}, {356, 3}};
    walk(f, steps);
    EXPECT_EQ(layer_.count(fake_network_layer::op_stream), 2u) << "the stream started twice";
    close_handle(f);
}



} // namespace
} // namespace filesys::testing
