#pragma once

#include "service/cache/cache_fs.hpp"

#include <cstdint>
#include <vector>

// One position of a range an operation works on, with what the operation holds of its block.
struct cache_fs::held_block {
    enum : std::uint8_t { none, shared, exclusive };
    std::int32_t original = cached_file::absent;  // list value before the operation touched it
    std::uint32_t index = 0;
    std::uint8_t mode = none;
    bool fresh = false;  // taken for this operation; holds no valid data yet
    bool zeros = false;  // fresh space of the cache file, never used: reads as zeros
};

// Where cache_fs::receive puts the bytes read_blocks delivers on this thread.
struct cache_fs::receive_context {
    cache_fs* store = nullptr;
    held_list* held = nullptr;
    std::vector<std::uint16_t> offsets;
    std::vector<std::uint32_t> lengths;  // bytes each listed block must receive
    std::vector<std::uint32_t> received;
    std::size_t current = 0;
    std::uint32_t position = 0;
    std::size_t mark_current = 0;
    std::uint32_t mark_position = 0;
    // A run announced right after a return to the mark: the sender started its list over, and
    // its bytes would land in the blocks of the run it left. Such a read fails.
    bool rewound = false;
    bool started_over = false;
};

// A store id no other store of this service had.
std::uint64_t cache_fs_next_store_id();

inline std::uint64_t blocks_for(std::uint64_t bytes)
{
    return bytes / cache_block_size + (bytes % cache_block_size != 0 ? 1 : 0);
}

// Bytes of file block n that lie inside a file of the given size.
inline std::uint32_t block_bytes(std::uint64_t size, std::uint64_t n)
{
    std::uint64_t start = n * cache_block_size;
    if (start >= size)
        return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(cache_block_size, size - start));
}
