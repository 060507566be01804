#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

inline constexpr std::uint32_t cache_block_size = 65536;
// Files and caches are limited to 2^24 blocks (1 TiB); larger requests fail.
inline constexpr std::uint64_t cache_max_file_blocks = std::uint64_t{1} << 24;
inline constexpr std::uint32_t cache_max_blocks = (1u << 24) - 3;
inline constexpr std::uint64_t cache_max_file_size = cache_max_file_blocks * cache_block_size;

// Takes a read's bytes where the cache holds them, in file order, while no writer can change them:
// true when it took them, false to have them copied into the read's buffer instead.
using cache_view_sink = std::function<bool(std::span<const std::span<const std::byte>>)>;

// A read answered by where its bytes lie in the cache file rather than with a copy of them: the
// blocks stay held as they are (neither rewritten nor recycled) until the pin is released or a
// bound passes. pin 0: nothing was pinned and the bytes went into the read's buffer as usual.
struct cache_pinned_read {
    struct extent {
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
    };
    std::uint64_t pin = 0;
    std::vector<extent> extents;  // in file order
};

// Settings of a cache store, read and replaced as one value (replaced only while the store is closed).
struct cache_settings {
    std::uint32_t initial_blocks = 128;
    std::uint32_t growth_step = 32;
    std::int32_t growth_percent = 0;
    std::uint32_t view_blocks = 64;
    std::uint32_t promotion_distance = 10;
    std::int8_t gap_blocks = 3;
    bool multi_block_reads = false;
};

// Answers of icache_fs_callback::grow_decision and filesys::icache_grow_handler::decide.
enum grow_decision_result : int {
    grow_refuse = 0,
    grow_normal = 1,
    grow_exact = 2,       // by exactly the blocks needed
    grow_step_only = 3,   // by the step, without the percentage
};

// What the store asks of its owner: fetches from the server and permission to grow.
class icache_fs_callback {
public:
    virtual ~icache_fs_callback() = default;
    // Called once before a read fetches anything; offsets are relative to first_block.
    virtual void on_blocks_missing(void* context, std::uint32_t first_block, const std::uint16_t* offsets,
                                   std::uint32_t count, std::uint64_t file_size) = 0;
    // Reads length bytes at offset into dest; returns the bytes read. Only a full answer is used.
    virtual std::uint32_t read_range(void* context, void* dest, std::uint64_t offset, std::uint32_t length,
                                     bool continuation) = 0;
    // The missing blocks of one read at once, ascending: got[i] = the bytes read into dests[i].
    // By default one read_range after another, up to the first short one.
    virtual void read_ranges(void* context, std::span<std::byte* const> dests, std::span<const std::uint64_t> offsets,
                             std::span<const std::uint32_t> lengths, bool continuation, std::span<std::uint32_t> got)
    {
        for (std::size_t i = 0; i < dests.size(); ++i) {
            got[i] = read_range(context, dests[i], offsets[i], lengths[i], continuation);
            if (got[i] != lengths[i])
                return;
        }
    }
    // With multi_block_reads: fetches the listed blocks, delivering them through cache_fs::receive on
    // the calling thread before returning.
    virtual bool read_blocks(void* context, std::uint32_t first_block, const std::uint16_t* offsets,
                             std::uint32_t count, std::uint64_t file_size) = 0;
    // True when a fetch for the file, made on the calling thread, is data to keep: the store then
    // grows before it recycles blocks that hold other data.
    virtual bool keeps_fetched(void* context)
    {
        (void)context;
        return false;
    }
    virtual void unused_operation(void* context) { (void)context; }
    // total_wanted = current blocks + blocks needed; sets ceiling to the largest size in blocks.
    virtual int grow_decision(std::uint32_t total_wanted, std::uint32_t& ceiling) = 0;
};

namespace filesys {

// Installed per thread by writers that decide growth themselves.
class icache_grow_handler {
public:
    virtual ~icache_grow_handler() = default;
    virtual int decide(std::uint32_t total_wanted) = 0;
};

}  // namespace filesys
