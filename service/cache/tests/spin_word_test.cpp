/*
 * Tests spin_word, a lock word whose value() shows its holders: a shared count, or exclusive_bit
 * alone when held exclusively. The first test walks the transitions between shared, upgraded,
 * downgraded and exclusive holding. The second runs writers that take the word in three ways
 * against plain readers.
 */
#include "service/cache/spin_word.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(spin_word, bit_layout_of_shared_and_exclusive_holders)
{
    spin_word w;
    w.lock_shared();
    w.lock_shared();
    // Each lock_shared adds one to the word.
    EXPECT_EQ(w.value(), 2u);
    EXPECT_FALSE(w.try_lock_exclusive()) << "a block with readers cannot be taken";
    w.unlock_shared();
    // With one reader left, upgrade succeeds and the word becomes exclusive_bit alone.
    EXPECT_TRUE(w.upgrade());
    EXPECT_EQ(w.value(), spin_word::exclusive_bit);
    EXPECT_FALSE(w.try_lock_exclusive());
    w.downgrade();
    // After downgrade, a shared holder of one remains, so unlock_shared is still needed.
    EXPECT_EQ(w.value(), 1u);
    w.unlock_shared();
    EXPECT_TRUE(w.try_lock_exclusive());
    w.unlock_exclusive();
    w.lock_exclusive();
    EXPECT_EQ(w.value(), spin_word::exclusive_bit);
    w.unlock_exclusive();
    EXPECT_EQ(w.value(), 0u);
}

// Two counters that writers change together; a reader holding the word shared must never see them
// differ, and no increment may be lost.
TEST(spin_word, readers_never_see_a_half_done_change)
{
    spin_word w;
    long a = 0, b = 0;
    std::atomic<bool> torn{false};
    constexpr int rounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                if (t == 0) {
                    w.lock_exclusive();
                } else if (t == 1) {
                    while (!w.try_lock_exclusive())
                        std::this_thread::yield();
                } else {
                    w.lock_shared();
                    if (!w.upgrade() && a != b)
                        torn = true;
                }
                ++a;
                ++b;
                // Odd rounds release directly and even rounds go through downgrade, so both
                // release paths run.
                if (i % 2)
                    w.unlock_exclusive();
                else {
                    w.downgrade();
                    w.unlock_shared();
                }
            }
        });
    }
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                w.lock_shared();
                if (a != b)
                    torn = true;
                w.unlock_shared();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(torn);
    // Three writers add rounds each, 6000 in all, so any lost increment shows here.
    EXPECT_EQ(a, 3 * rounds);
    EXPECT_EQ(w.value(), 0u);
}

}  // namespace
