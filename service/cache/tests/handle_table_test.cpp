/*
 * Checks that handles resolve to their file only while live, that a reused slot gets a new
 * generation so its old handles stay dead, that generations never wrap to zero, and that release
 * gives slots back only once no handle lives.
 */
#include "service/cache/handle_table.hpp"

#include "service/cache/entry.hpp"

#include <gtest/gtest.h>

namespace filesys {
namespace {

TEST(HandleTable, LiveHandlesResolveAndStaleOnesDoNot)
{
    handle_table t;
    file a, b;
    uint32_t ha = t.add(&a);
    uint32_t hb = t.add(&b);
    EXPECT_NE(ha, 0u);
    EXPECT_NE(ha, hb);
    EXPECT_EQ(t.find(ha), &a);
    EXPECT_EQ(t.find(hb), &b);
    EXPECT_EQ(t.find(0), nullptr);
    EXPECT_EQ(t.find(0x12345), nullptr);

    t.remove(ha);
    EXPECT_EQ(t.find(ha), nullptr);
    // The slot comes back with a new generation: the old handle stays dead.
    file c;
    uint32_t hc = t.add(&c);
    // Equal low index bits mean the freed slot was reused, so the handles can differ only in their
    // generation bits.
    EXPECT_EQ(hc & handle_table::index_mask, ha & handle_table::index_mask);
    EXPECT_NE(hc, ha);
    EXPECT_EQ(t.find(ha), nullptr);
    EXPECT_EQ(t.find(hc), &c);
    // Removing a stale handle does not free the slot's new owner.
    t.remove(ha);
    EXPECT_EQ(t.find(hc), &c);
    EXPECT_EQ(t.live(), 2u);
}

TEST(HandleTable, GenerationWrapsPastZero)
{
    handle_table t;
    file a;
    uint32_t first = t.add(&a);
    uint32_t h = first;
    // Running generation_mask + 2 rounds walks the generation through every value and past its
    // wrap at least once.
    for (uint32_t i = 0; i < handle_table::generation_mask + 2; ++i) {
        t.remove(h);
        h = t.add(&a);
        ASSERT_NE(h, 0u);
        ASSERT_NE(h >> handle_table::index_bits, 0u);
    }
}

TEST(HandleTable, SlotsGoOnlyWhenNoHandleLives)
{
    handle_table t;
    std::vector<file> files(3000);
    std::vector<uint32_t> handles;
    for (file& f : files)
        handles.push_back(t.add(&f));
    for (std::size_t i = 1; i < handles.size(); ++i)
        t.remove(handles[i]);
    // 2999 of 3000 handles are removed, and release must still keep the slot of the one left.
    t.release();
    EXPECT_EQ(t.find(handles[0]), &files[0]) << "a live handle lost its slot";
    t.remove(handles[0]);
    t.release();
    EXPECT_EQ(t.slot_count(), 0u);
    EXPECT_EQ(t.live(), 0u);
}

} // namespace
} // namespace filesys
