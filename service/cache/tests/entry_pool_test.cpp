/*
 * Checks that release_blocks frees none of a pool's blocks while any object is still taken, even a
 * single one in the last block. Once every object is given back, all blocks are freed. The next
 * take then allocates exactly one fresh block. Filling 3 * block_objects entries fills exactly
 * three blocks.
 */
#include "service/cache/entry_pool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace filesys {
namespace {

TEST(EntryPool, BlocksGoOnlyWhenNothingIsTaken)
{
    entry_pool<std::string> pool;
    std::vector<std::string*> taken;
    for (std::size_t i = 0; i < 3 * entry_pool<std::string>::block_objects; ++i)
        taken.push_back(pool.take("entry " + std::to_string(i)));
    EXPECT_EQ(pool.blocks(), 3u);

    std::string* last = taken.back();
    taken.pop_back();
    for (std::string* s : taken)
        pool.give_back(s);
    pool.release_blocks();
    EXPECT_EQ(pool.blocks(), 3u) << "a taken object's block was freed";
    EXPECT_EQ(*last, "entry " + std::to_string(3 * entry_pool<std::string>::block_objects - 1));

    pool.give_back(last);
    pool.release_blocks();
    EXPECT_EQ(pool.blocks(), 0u);
    EXPECT_EQ(pool.in_use(), 0u);
    std::string* again = pool.take("again");
    EXPECT_EQ(*again, "again");
    EXPECT_EQ(pool.blocks(), 1u);
    pool.give_back(again);
}

} // namespace
} // namespace filesys
