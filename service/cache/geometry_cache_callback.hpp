#pragma once
// The drive's answers to its cache store: where missing data come from and whether the cache may grow.

#include "service/cache/cache_fs.hpp"
#include "service/cache/sync_io.hpp"
#include "service/remote/network_layer_callbacks.hpp"
#include "service/remote/transfer_op.hpp"

#include <cstdint>
#include <shared_mutex>

namespace filesys {

class geometry;

// A thread's own growth policy while it writes (writes and uploads install one around their
// cache calls); without one the drive's default applies.
class scoped_grow_handler {
public:
    explicit scoped_grow_handler(icache_grow_handler* h);
    ~scoped_grow_handler();
    scoped_grow_handler(const scoped_grow_handler&) = delete;
    scoped_grow_handler& operator=(const scoped_grow_handler&) = delete;

private:
    icache_grow_handler* previous_;
};

// The data sink of one read-ahead fetch: hands each piece to the engine, and marks the transfer
// aborted when the engine stops taking data. Holds the tree's move lock until the server answers.
class network_layer_read_callback final : public inetwork_layer_read_callback {
public:
    network_layer_read_callback(sync_io& engine, transfer_op& op, std::shared_lock<std::shared_mutex> moves)
        : engine_(engine), op_(op), moves_(std::move(moves))
    {
    }
    bool on_data(const char* data, std::size_t length, bool end) override;
    std::uint64_t room() override;
    bool wait_for_room() override;

private:
    sync_io& engine_;
    transfer_op& op_;
    std::shared_lock<std::shared_mutex> moves_;
};

// The store's fetches. Block lists come back through either data face into cache_fs::receive.
class cache_fs_callback final : public icache_fs_callback, public iread_completer, public inetwork_layer_read_callback {
public:
    explicit cache_fs_callback(geometry& geo) : geo_(geo) {}

    void on_blocks_missing(void* context, uint32_t first, const uint16_t* blocks, uint32_t count,
                           uint64_t size) override;
    uint32_t read_range(void* context, void* dest, uint64_t offset, uint32_t length, bool continuation) override;
    void read_ranges(void* context, std::span<std::byte* const> dests, std::span<const uint64_t> offsets,
                     std::span<const uint32_t> lengths, bool continuation, std::span<uint32_t> got) override;
    bool read_blocks(void* context, uint32_t first, const uint16_t* blocks, uint32_t count, uint64_t size) override;
    int grow_decision(uint32_t wanted, uint32_t& ceiling) override;
    bool keeps_fetched(void* context) override;

    void on_block_data(const char* data, uint32_t length) override;
    // Answers false, taking what fits, when the blocks being received have no room for all of it.
    bool on_data(const char* data, std::size_t length, bool end) override;

private:
    uint32_t read_directly(file& f, void* dest, uint64_t offset, uint32_t length);
    // Reads ranges that follow one another from offset in one request; true when all arrived.
    bool read_run(file& f, std::span<std::byte* const> dests, uint64_t offset, std::span<const uint32_t> lengths,
                  std::span<uint32_t> got);

    geometry& geo_;
};

} // namespace filesys
