#include "service/cache/block_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// A reader looks up blocks (as a cache read does, without the list lock) while the table grows
// chunk by chunk under the writer: the entries it reaches must stay where they are.
TEST(block_table, EntriesStayReachableWhileTheTableGrows)
{
    block_table table;
    table.reset(8);
    table[block_table::first_block].owner = 42;
    constexpr std::uint32_t chunk = 4096;
    constexpr std::uint32_t last_blocks = 300 * chunk;
    std::atomic<bool> done = false;
    std::thread reader([&] {
        while (!done.load(std::memory_order_acquire)) {
            const std::uint32_t n = table.entries();
            ASSERT_TRUE(table.is_block(n - 1));
            ASSERT_EQ(table[block_table::first_block].owner, 42u);
            ASSERT_EQ(table[n - 1].owner, 0u);
        }
    });
    for (std::uint32_t blocks = chunk; blocks <= last_blocks; blocks += chunk)
        table.grow(blocks);
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(table.blocks(), last_blocks);
    EXPECT_EQ(table[block_table::first_block].owner, 42u);
    EXPECT_EQ(table.list_order(block_table::lru_head).size(), last_blocks);
}

} // namespace
