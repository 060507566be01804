#pragma once

#include "service/cache/spin_word.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// The in-memory table of cache blocks. Indices 0-2 are list heads (recycling list, an unused list,
// dirty list); index b + 3 describes cache block b. Every block entry sits on exactly one circular
// list, threaded through prev/next. Entries live in fixed chunks so that an index keeps its address
// when the table grows, and the chunk pointers themselves never move: readers that only look at a
// block's own entry (under its spin word) run beside a growth made under the list lock. List fields
// are guarded by the caller's list lock; owner and block_number by the entry's spin word.
struct block_entry {
    spin_word lock;
    std::uint64_t owner = 0;         // id of the cached file whose data the block holds; 0 = none
    std::uint32_t block_number = 0;  // which block of that file
    std::uint32_t prev = 0;
    std::uint32_t next = 0;
    std::uint8_t list = unlinked;    // head index of the list holding the entry

    static constexpr std::uint8_t unlinked = 0xff;
};

class block_table {
public:
    static constexpr std::uint32_t lru_head = 0;
    static constexpr std::uint32_t spare_head = 1;
    static constexpr std::uint32_t dirty_head = 2;
    static constexpr std::uint32_t first_block = 3;

    void reset(std::uint32_t blocks);
    void clear();
    // Appends entries for blocks [blocks(), new_blocks); a single new block goes to the recent end of
    // the recycling list, several go in ascending order to its victim end.
    void grow(std::uint32_t new_blocks);

    block_entry& operator[](std::uint32_t index) { return chunks_[index >> chunk_bits][index & chunk_mask]; }
    const block_entry& operator[](std::uint32_t index) const
    {
        return chunks_[index >> chunk_bits][index & chunk_mask];
    }
    std::uint32_t entries() const { return entries_.load(std::memory_order_acquire); }
    std::uint32_t blocks() const
    {
        const std::uint32_t n = entries();
        return n ? n - first_block : 0;
    }
    bool is_block(std::int64_t index) const { return index >= first_block && index < entries(); }

    void lru_append(std::uint32_t index) { insert_after(index, (*this)[lru_head].prev, lru_head); }
    void lru_push_front(std::uint32_t index) { insert_after(index, lru_head, lru_head); }
    void dirty_push(std::uint32_t index) { insert_after(index, dirty_head, dirty_head); }
    void lru_promote(std::uint32_t index, std::uint32_t distance);
    void lru_touch(std::uint32_t index, std::uint32_t promotion_distance);
    // Walks the recycling list from the victim end and takes the first block nobody holds; the caller
    // then holds it exclusively. Returns 0 when every block is held.
    std::uint32_t alloc_block(std::uint32_t promotion_distance);

    // Table indices of a list in order, from the head's next; for checks and tests.
    std::vector<std::uint32_t> list_order(std::uint32_t head) const;

private:
    static constexpr unsigned chunk_bits = 12;
    static constexpr std::uint32_t chunk_mask = (1u << chunk_bits) - 1;

    void ensure_capacity(std::uint32_t entries);
    void unlink(std::uint32_t index);
    void insert_after(std::uint32_t index, std::uint32_t at, std::uint32_t head);

    // Room for every chunk a 32-bit block count can need is reserved once (address space only), so
    // adding a chunk never moves the pointers a reader may be looking at.
    std::vector<std::unique_ptr<block_entry[]>> chunks_;
    std::atomic<std::uint32_t> entries_ = 0;
};
