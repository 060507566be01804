/*
 * Hands out 32-bit handles that pack a slot index in the low index_bits bits and that slot's
 * generation above them. add, find and remove all work under lock_. A removed slot gets a new
 * generation before its index joins free_, so a stale handle to it stops matching. release drops
 * all storage only while no handle is live.
 */
#include "service/cache/handle_table.hpp"

#include <stdexcept>

namespace filesys {

uint32_t handle_table::add(entry* e)
{
    std::lock_guard guard(lock_);
    uint32_t index;
    if (!free_.empty()) {
        index = free_.front();
        free_.pop_front();
    } else {
        // Index 0 is never handed out, so no handle is 0.
        if (slots_.empty())
            slots_.emplace_back();
        // The largest index handed out is index_mask itself, the largest that fits the low bits.
        if (slots_.size() > index_mask)
            throw std::length_error("handle table full");
        index = static_cast<uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    slot& s = slots_[index];
    s.target = e;
    ++live_;
    // Example: generation 1 at index 5 gives (1 << 22) | 5 = 4194309.
    return (s.generation << index_bits) | index;
}

entry* handle_table::find(uint32_t handle) const
{
    uint32_t index = handle & index_mask;
    uint32_t generation = handle >> index_bits;
    std::lock_guard guard(lock_);
    if (index == 0 || index >= slots_.size())
        return nullptr;
    const slot& s = slots_[index];
    if (s.target == nullptr || s.generation != generation)
        return nullptr;
    return s.target;
}

void handle_table::remove(uint32_t handle)
{
    uint32_t index = handle & index_mask;
    uint32_t generation = handle >> index_bits;
    std::lock_guard guard(lock_);
    if (index == 0 || index >= slots_.size())
        return;
    slot& s = slots_[index];
    if (s.target == nullptr || s.generation != generation)
        return;
    s.target = nullptr;
    // Generation 0 is skipped so that slot 0 of generation 0 (handle 0) never exists either way.
    s.generation = (s.generation + 1) & generation_mask;
    if (s.generation == 0)
        s.generation = 1;
    free_.push_back(index);
    --live_;
}

std::size_t handle_table::live() const
{
    std::lock_guard guard(lock_);
    return live_;
}

void handle_table::release()
{
    std::lock_guard guard(lock_);
    if (live_ != 0)
        return;
    std::vector<slot>().swap(slots_);
    std::deque<uint32_t>().swap(free_);
}

std::size_t handle_table::slot_count() const
{
    std::lock_guard guard(lock_);
    return slots_.size();
}

} // namespace filesys
