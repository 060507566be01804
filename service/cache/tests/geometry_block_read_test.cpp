// The tree's block-list reads over the in-memory server: without the read-ahead engine the blocks
// one read misses come in one request per run of neighbouring blocks, through either data face of
// the store's callback, and only the server's bytes for the right blocks are ever cached.
#include "service/cache/tests/tree_fixture.hpp"

#include "tests/support/random_bytes.hpp"

namespace filesys::testing {
namespace {

constexpr uint32_t block = 65536;

class block_read_tree : public tree_test {
protected:
    void SetUp() override
    {
        tree_test::SetUp();
        layer_.put_file("/big.bin", data_);
    }

    uint32_t read(file* f, uint64_t offset, uint32_t length, std::string& out)
    {
        out.assign(length, '\0');
        return geo_->read(f, offset, length, out.data());
    }

    // Six blocks, the last one 777 bytes.
    std::string data_ = testsupport::random_bytes(5 * block + 777, 9);
};

TEST_F(block_read_tree, AReadMissingSeveralBlocksAsksForEachRunOnce)
{
    file* f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    std::string got;
    ASSERT_EQ(read(f, 2 * block + 10, 100, got), 100u);
    EXPECT_EQ(got, data_.substr(2 * block + 10, 100));

    // Blocks 0-1 and 3-5 are missing: two runs, the second ending at the end of the file.
    ASSERT_EQ(read(f, 0, static_cast<uint32_t>(data_.size()), got), data_.size());
    EXPECT_TRUE(got == data_) << "the server's bytes";
    EXPECT_EQ(layer_.block_ranges(),
              (std::vector<std::string>{"131072-196607", "0-131071", "196608-" + std::to_string(data_.size() - 1)}));
    EXPECT_EQ(layer_.count(fake_network_layer::op_blocks), 2u);
    EXPECT_EQ(layer_.count(fake_network_layer::op_read), 0u) << "no block is read on its own";

    // Everything is cached now.
    ASSERT_EQ(read(f, block - 5, 10, got), 10u);
    EXPECT_EQ(got, data_.substr(block - 5, 10));
    EXPECT_EQ(layer_.count(fake_network_layer::op_blocks), 2u);
    close_handle(f);
}

TEST_F(block_read_tree, BlocksArriveWholeThroughEitherFaceAndAfterARestartedRun)
{
    struct delivery {
        const char* name;
        bool through_read_callback;
        std::size_t restart_after;
    };
    const delivery deliveries[] = {
        {"block data", false, 0},
        {"block data, run started again", false, 70000},
        {"range data", true, 0},
        {"range data, run started again", true, 1000},
    };
    for (const auto& d : deliveries) {
        SCOPED_TRACE(d.name);
        rebuild(1);
        layer_.blocks_through_read_callback = d.through_read_callback;
        layer_.restart_block_run_after = d.restart_after;
        file* f = open_file(u"big.bin");
        ASSERT_NE(f, nullptr);
        std::string got;
        // Block 1 first, so the whole read then misses two runs.
        ASSERT_EQ(read(f, block, 5, got), 5u);
        layer_.restart_block_run_after = d.restart_after;
        EXPECT_EQ(read(f, 0, static_cast<uint32_t>(data_.size()), got), data_.size());
        EXPECT_TRUE(got == data_) << "the server's bytes";
        close_handle(f);
    }
}

// A server that sends past a run's end must not fill the next run's blocks with the wrong bytes.
TEST_F(block_read_tree, BytesPastARunNeverLandInTheNextRun)
{
    layer_.blocks_through_read_callback = true;
    file* f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    std::string got;
    ASSERT_EQ(read(f, block, 2 * block, got), 2 * block) << "blocks 1 and 2 cached";

    layer_.ignore_block_range_end = true;
    EXPECT_EQ(read(f, 0, 4 * block, got), 0u) << "blocks 0 and 3 are two runs";

    layer_.ignore_block_range_end = false;
    ASSERT_EQ(read(f, 0, 4 * block, got), 4 * block);
    EXPECT_TRUE(got == data_.substr(0, 4 * block));
    close_handle(f);

    // A layer that goes on after the refusal: the surplus is dropped, each run lands in its blocks.
    rebuild(1);
    layer_.blocks_through_read_callback = true;
    f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(read(f, block, 2 * block, got), 2 * block);
    layer_.ignore_block_range_end = true;
    layer_.ignore_sink_refusal = true;
    ASSERT_EQ(read(f, 0, 4 * block, got), 4 * block);
    EXPECT_TRUE(got == data_.substr(0, 4 * block)) << "the server's bytes";
    close_handle(f);
}

// A layer that starts the whole list over (the Redirect of a later run) must not leave the first
// run's bytes in the later run's blocks.
TEST_F(block_read_tree, AListStartedOverFailsInsteadOfMisplacingBlocks)
{
    file* f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    std::string got;
    ASSERT_EQ(read(f, block, 5, got), 5u) << "block 1 cached: blocks 0 and 2 are two runs of one block";
    layer_.restart_block_list_after_first_run = true;
    EXPECT_EQ(read(f, 0, 3 * block, got), 0u);
    ASSERT_EQ(read(f, 0, 3 * block, got), 3 * block);
    EXPECT_TRUE(got == data_.substr(0, 3 * block)) << "nothing wrong was cached";
    close_handle(f);
}

TEST_F(block_read_tree, AFailedOrShortBlockListReadsNothingIntoTheCache)
{
    file* f = open_file(u"big.bin");
    ASSERT_NE(f, nullptr);
    std::string got;
    layer_.fail_next(fake_network_layer::op_blocks, 1);
    EXPECT_EQ(read(f, 0, 3 * block, got), 0u);

    // The server's file shrank after the listing: the last block cannot come whole.
    layer_.put_file("/big.bin", data_.substr(0, 3 * block - 1));
    EXPECT_EQ(read(f, 0, 3 * block, got), 0u);

    layer_.put_file("/big.bin", data_);
    ASSERT_EQ(read(f, 0, 3 * block, got), 3 * block);
    EXPECT_TRUE(got == data_.substr(0, 3 * block));
    close_handle(f);
}

} // namespace
} // namespace filesys::testing
