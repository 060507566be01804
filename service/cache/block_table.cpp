/*
 * Keeps the block table's chunked storage and its circular lists. reset builds a fresh table with
 * every block on the recycling list, grow appends entries, and insert_after moves one entry
 * between lists, recording the head it now sits under. lru_touch and lru_promote move a used block
 * toward the recent end. alloc_block scans from the victim end for the first entry whose spin word
 * it can take.
 */
#include "service/cache/block_table.hpp"

void block_table::ensure_capacity(std::uint32_t entries)
{
    // Reserves once for the most chunks a 32-bit index can need: 2^20 chunks of 4096 entries, plus
    // one for the three heads past the top index. After that, push_back never moves the pointer
    // array.
    if (chunks_.capacity() == 0)
        chunks_.reserve((std::size_t{1} << (32 - chunk_bits)) + 1);
    // Adds whole 4096-entry chunks until they cover entries; for example, 5000 entries need two
    // chunks (8192 slots).
    while ((std::uint64_t)chunks_.size() << chunk_bits < entries)
        chunks_.push_back(std::make_unique<block_entry[]>(std::size_t{1} << chunk_bits));
}

void block_table::clear()
{
    // The count drops to 0 before the chunks are freed.
    entries_.store(0, std::memory_order_release);
    chunks_.clear();
}

void block_table::reset(std::uint32_t blocks)
{
    clear();
    // The heads take indices 0-2, and each points at itself as an empty circular list whose list
    // field is its own index. Every block is then appended at the recent end, so the blocks stand
    // in ascending order from the victim end.
    ensure_capacity(blocks + first_block);
    entries_.store(blocks + first_block, std::memory_order_release);
    for (std::uint32_t head = 0; head < first_block; ++head) {
        (*this)[head].prev = (*this)[head].next = head;
        (*this)[head].list = static_cast<std::uint8_t>(head);
    }
    for (std::uint32_t i = first_block; i < entries_; ++i)
        insert_after(i, (*this)[lru_head].prev, lru_head);
}

void block_table::grow(std::uint32_t new_blocks)
{
    std::uint32_t old_entries = entries();
    std::uint32_t new_entries = new_blocks + first_block;
    if (new_entries <= old_entries)
        return;
    ensure_capacity(new_entries);
    // Published once the new entries exist, so a reader that sees the count finds them.
    entries_.store(new_entries, std::memory_order_release);
    // A single new block goes to the recent end. Several are chained right behind the head:
    // entries 10-12 give head,10,11,12,old first, so the lowest new entry is the next victim.
    if (new_entries - old_entries == 1) {
        lru_append(old_entries);
        return;
    }
    std::uint32_t at = lru_head;
    for (std::uint32_t i = old_entries; i < new_entries; ++i) {
        insert_after(i, at, lru_head);
        at = i;
    }
}

void block_table::unlink(std::uint32_t index)
{
    block_entry& e = (*this)[index];
    // An unlinked entry has no neighbours to patch. Its own prev and next are left as they are,
    // since insert_after overwrites them.
    if (e.list == block_entry::unlinked)
        return;
    (*this)[e.prev].next = e.next;
    (*this)[e.next].prev = e.prev;
}

void block_table::insert_after(std::uint32_t index, std::uint32_t at, std::uint32_t head)
{
    // Inserting an entry after itself would tangle the list, so that case returns early.
    if (at == index)
        return;
    unlink(index);
    block_entry& e = (*this)[index];
    block_entry& a = (*this)[at];
    e.prev = at;
    e.next = a.next;
    (*this)[a.next].prev = index;
    a.next = index;
    e.list = static_cast<std::uint8_t>(head);
}

void block_table::lru_promote(std::uint32_t index, std::uint32_t distance)
{
    // Walks distance steps toward the recent end and reinserts after the entry reached, on the
    // same list. If the walk wraps back to the entry, the list is too short and it stays put. For
    // example, head,A,B,C with distance 2 moves A after C.
    std::uint32_t at = index;
    for (std::uint32_t step = 0; step < distance; ++step) {
        at = (*this)[at].next;
        if (at == index)
            return;
    }
    insert_after(index, at, (*this)[index].list);
}

void block_table::lru_touch(std::uint32_t index, std::uint32_t promotion_distance)
{
    // A dirty block stays on the dirty list: moving it to the recycling list would let its unsaved
    // data be reused before the upload.
    if ((*this)[index].list == dirty_head)
        return;
    // Once twice the distance reaches the block count, a promotion would go at least halfway, so
    // the block goes straight to the recent end. With 100 blocks, distance 50 appends and distance
    // 49 walks.
    if (std::uint64_t{2} * promotion_distance >= blocks())
        lru_append(index);
    else
        lru_promote(index, promotion_distance);
}

std::uint32_t block_table::alloc_block(std::uint32_t promotion_distance)
{
    // The taken block is moved toward the recent end at once. Index 0 is a list head, never a
    // block, so returning it signals failure.
    for (std::uint32_t i = (*this)[lru_head].next; i != lru_head; i = (*this)[i].next) {
        if ((*this)[i].lock.try_lock_exclusive()) {
            lru_touch(i, promotion_distance);
            return i;
        }
    }
    return 0;
}

std::vector<std::uint32_t> block_table::list_order(std::uint32_t head) const
{
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = (*this)[head].next; i != head; i = (*this)[i].next)
        order.push_back(i);
    return order;
}
