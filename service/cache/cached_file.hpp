#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// One cached remote file: which cache block holds which 64 KiB piece of it. Shared by reference
// count, so a record stays alive while any user still holds it, even after the store dropped it.
struct cached_file {
    static constexpr std::int32_t absent = static_cast<std::int32_t>(0x80000000u);
    static constexpr std::int32_t hole = static_cast<std::int32_t>(0xC0000000u);
    static constexpr std::uint8_t flag_open = 0x01;
    static constexpr std::uint8_t flag_detached = 0x02;

    std::mutex lock;  // reads, writes, size changes and block-list changes
    void* context = nullptr;
    std::uint32_t slot = 0;
    std::uint64_t id = 0;
    std::uint8_t flags = 0;
    std::uint32_t open_count = 0;  // users between open_file and close_file
    std::u16string name;
    std::uint64_t size = 0;
    std::atomic<std::uint32_t> abort_fill{0};
    // Per file block: a table index (>= 0, valid only while the block's owner test passes), absent,
    // or hole (all zeros, never fetched). It grows as positions are used, not to the file's size at
    // once; a position it does not reach is a hole from holes_from on, else absent.
    std::vector<std::int32_t> blocks;
    std::uint64_t holes_from = UINT64_MAX;
    std::int32_t last_fetch_end = -1;
    std::uint32_t last_fetch_tick = 0;
    std::uint64_t store_epoch = 0;  // which opening of the store made this record
};
