#pragma once
// 32-bit entry handles for the driver records. A handle is a slot index plus a generation count, so a
// handle that outlived its entry is refused instead of reaching freed memory.

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace filesys {

struct entry;

class handle_table {
public:
    static constexpr unsigned index_bits = 22;
    static constexpr uint32_t index_mask = (1u << index_bits) - 1;
    static constexpr uint32_t generation_mask = (1u << (32 - index_bits)) - 1;

    // A new handle for the entry; never 0. Throws std::length_error when every slot is taken.
    uint32_t add(entry* e);
    // The entry of a live handle, or null for 0, an unknown slot or an old generation.
    entry* find(uint32_t handle) const;
    // Frees the slot; the handle and every copy of it stop resolving.
    void remove(uint32_t handle);
    std::size_t live() const;
    // Frees the slots once no handle is live; for a table about to go, since a slot used again
    // after it would start its generations anew.
    void release();
    std::size_t slot_count() const;

private:
    struct slot {
        entry* target = nullptr;
        uint32_t generation = 1;
    };
    mutable std::mutex lock_;
    std::vector<slot> slots_;
    // Freed slots are reused oldest first, so a generation wraps as late as possible.
    std::deque<uint32_t> free_;
    std::size_t live_ = 0;
};

} // namespace filesys
