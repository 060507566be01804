#pragma once

#include "service/cache/backing_file.hpp"
#include "service/cache/block_table.hpp"
#include "service/cache/cache_types.hpp"
#include "service/cache/cached_file.hpp"
#include "service/cache/spin_word.hpp"
#include "service/cache/wnd_man.hpp"

#include "platform/tick.hpp"
#include "service/ground/periodic_timer.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

// Sequential reader over a complete file's blocks, used for uploads; holds them shared until closed.
struct cache_stream {
    std::shared_ptr<cached_file> file;
    wnd_man::view_ref view;
    std::uint64_t size = 0;
    std::uint64_t remaining = 0;
    std::size_t cursor = 0;      // index into blocks
    std::uint32_t position = 0;  // byte inside the current block
    std::vector<std::int32_t> blocks;
};

// The block store of one drive: a private cache file cut into 64 KiB blocks, the table of those blocks
// with its recycling and dirty lists, and the cached files. Safe for many threads at once.
class cache_fs {
public:
    using file_ref = std::shared_ptr<cached_file>;
    using tick_source = std::function<std::uint32_t()>;

    explicit cache_fs(tick_source tick = platform::tick_count);
    ~cache_fs();
    cache_fs(const cache_fs&) = delete;
    cache_fs& operator=(const cache_fs&) = delete;

    cache_settings get_settings() const;
    void set_settings(const cache_settings& settings);

    bool open(icache_fs_callback* callback, const std::string& path);
    void close();
    bool is_open() const { return open_.load(std::memory_order_acquire); }

    file_ref open_file(void* context, const std::u16string& name, std::uint64_t size);
    void close_file(const file_ref& file);
    using view_sink = cache_view_sink;
    // With pinned, a read of at least min_pinned bytes is answered by its places in the cache file
    // (see cache_pinned_read) while fewer than max_pins are held; otherwise it is copied as usual.
    std::uint32_t read(const file_ref& file, void* buffer, std::uint64_t offset, std::uint32_t fetch_length,
                       std::uint32_t copy_length, icache_fs_callback* callback = nullptr,
                       const view_sink* sink = nullptr, cache_pinned_read* pinned = nullptr);

    // Pinned reads: few, and short-lived, so a reader that never releases them (a dead or stuck
    // driver) cannot keep blocks from writers and recycling for long.
    static constexpr std::size_t max_pins = 16;
    static constexpr std::uint32_t pin_bound_ms = 10000;
    static constexpr std::uint32_t min_pinned = 32 * 1024;
    // Lets go of the blocks of these pins; unknown ones (released, expired, another store's) are
    // ignored.
    void unpin(std::span<const std::uint64_t> pins);
    // Lets go of pins held longer than pin_bound_ms (also run by a timer while pins are held).
    void expire_pins();
    std::size_t pinned_count() const;
    // Tells this store's cache file apart from every other the service opened (0: closed).
    std::uint64_t store_id() const { return store_id_.load(std::memory_order_acquire); }
    // A new read-only descriptor of the cache file, or -1.
    int open_reader() const { return file_.open_reader(); }
    // True when every block of [offset, offset + length) was there at the time of the call (no
    // read of it would ask the server).
    bool holds(const file_ref& file, std::uint64_t offset, std::uint32_t length);
    // True when the cache could grow by blocks more and still leave the disk under it at least as
    // much free room as the cache file then takes.
    bool may_keep(std::uint64_t blocks);
    std::uint32_t write(const file_ref& file, const void* data, std::uint64_t offset, std::uint32_t length);
    bool set_size(const file_ref& file, std::uint64_t new_size);
    void rename(const std::u16string& old_name, const std::u16string& new_name);
    // The record leaves its name (its file was deleted) but serves its users until the last close.
    void detach(const file_ref& file);
    void drop_blocks(const file_ref& file);
    void release_to_lru(const file_ref& file);
    bool fill(const file_ref& file);
    void abort_fill(const file_ref& file);
    std::unique_ptr<cache_stream> open_stream(const file_ref& file);
    std::uint32_t read_stream(cache_stream& stream, void* buffer, std::uint32_t length);
    // After an upload the server holds the data and the blocks become recyclable; after a failed
    // one they stay on the dirty list, where nothing can take them before the next try.
    void close_stream(std::unique_ptr<cache_stream> stream, bool uploaded);
    // Block data arriving from read_blocks on this thread; 0xFFFFFFFF sets a mark, 0 returns to it.
    int receive(const void* data, std::uint32_t length);
    // Bytes the current run of neighbouring blocks being received on this thread still waits for;
    // 0 outside a block-list read.
    std::uint32_t receive_room() const;

    // Where each 64 KiB piece of the file up to its size lies while it holds data the server lacks:
    // the number of its block in the cache file for a piece changed here (a block that waits on the
    // dirty list, so nothing recycles it), -2 for zeros, -1 for the server's bytes. Only pieces
    // [from, to) are looked at (each costs a look at its block); the others read -3.
    static constexpr std::int32_t unsent_unknown = -3;
    std::vector<std::int32_t> unsent_blocks(const file_ref& file, std::uint64_t from = 0,
                                            std::uint64_t to = UINT64_MAX);
    // The cache file's data are on the disk; false on failure.
    bool sync_data();
    // The cache file's path ("" while closed).
    const std::string& path() const { return path_; }

    // Unmaps views idle past the time-out; driven by the owner's periodic timer.
    void sweep_views();

    // For checks and tests.
    std::uint32_t block_count() const;
    std::vector<std::uint32_t> list_order(std::uint32_t head);
    std::uint64_t file_bytes() const;
    wnd_man* views() const { return views_.get(); }

    // Internal records, declared here so the store's source files share them.
    struct held_block;
    struct receive_context;

private:
    using held_list = std::vector<held_block>;
    static thread_local receive_context* receiving_;

    bool usable(const cached_file& file) const;
    bool owner_ok(std::uint32_t index, const cached_file& file, std::uint32_t position) const;
    wnd_man::view_ref get_view(std::uint32_t index);
    // Offers [offset, offset + length) of the held blocks (from block first) to the sink.
    bool offer_views(held_list& held, std::uint32_t first, std::uint64_t offset, std::uint64_t length,
                     const view_sink& sink);
    // Moves the held blocks of [offset, offset + length) into a new pin; false when none is free.
    bool pin_blocks(held_list& held, std::uint32_t first, std::uint64_t offset, std::uint64_t length,
                    cache_pinned_read& pinned);
    void drop_pins();
    std::byte* block_address(const wnd_man::view_ref& view, std::uint32_t index) const;
    // Where a table index's block lies in the cache file.
    static std::uint64_t block_offset(std::uint32_t index);
    // Block bytes go in and out through the cache file, not a view: pages a view touched stay in
    // the service's resident set for as long as the view is mapped.
    bool store_bytes(std::uint32_t index, std::uint32_t from, const void* data, std::uint32_t length);
    bool load_bytes(std::uint32_t index, std::uint32_t from, void* data, std::uint32_t length) const;
    bool zero_block(std::uint32_t index, std::uint32_t from, std::uint32_t to);

    // Grows the file's list to cover positions [0, positions); callers bound positions by
    // cache_max_file_blocks.
    void reach(cached_file& file, std::uint64_t positions);
    void forget_list(cached_file& file);
    void collect_and_lock(cached_file& file, std::uint32_t first, std::uint32_t last, held_list& held);
    void release_held(cached_file* file, std::uint32_t first, held_list& held);
    // Takes a block for every unheld position of held[from..to]; false (with the count still needed)
    // when none is left. Taken blocks move `distance` places toward the recent end; with touch, so do
    // held blocks in that span.
    bool take_blocks(cached_file& file, std::uint32_t first, held_list& held, std::size_t from, std::size_t to,
                     bool touch, std::uint32_t distance, std::uint32_t& still_needed);
    bool ensure_blocks(cached_file& file, std::uint32_t first, std::uint32_t last, held_list& held,
                       std::unique_lock<std::mutex>& file_lock, icache_fs_callback& callback);
    bool fetch_blocks(cached_file& file, std::uint32_t first, held_list& held, std::uint64_t size,
                      void* context, bool continuation, icache_fs_callback& callback);
    // optional: the growth only spares recycling, so none past the owner's ceiling.
    bool check_grow(std::uint32_t needed, bool optional = false);
    // True when fewer than needed blocks were never used (list lock taken inside).
    bool short_of_unused(std::uint32_t needed);
    // How far from the victim end a pass through a file puts the blocks it takes: the promotion
    // distance past the blocks that never held data, which sit at that end.
    std::uint32_t pass_distance();
    // Gives a block taken from the table its disk space when it has none yet (list lock held);
    // `unused` tells that it had none: it was never used and reads as zeros (the cache file only
    // grows, and grows with zeros).
    bool reserve_block(std::uint32_t index, bool* unused = nullptr);
    bool grow(std::uint32_t needed, int decision, std::uint32_t ceiling);
    bool extend(cached_file& file, std::uint64_t new_size);
    void move_listed_blocks(cached_file& file, std::size_t from, bool to_victim_end);

    tick_source tick_;
    cache_settings settings_;
    std::shared_ptr<wnd_man> views_;
    icache_fs_callback* callback_ = nullptr;
    std::string path_;
    backing_file file_;
    block_table table_;
    std::uint32_t blocks_ = 0;
    std::vector<bool> reserved_;         // per block: has its disk space (list lock)
    std::uint32_t reserved_count_ = 0;   // (list lock)
    std::atomic<std::uint64_t> next_id_{0};
    std::uint64_t epoch_ = 0;
    std::atomic<bool> open_{false};
    spin_word store_lock_;
    std::mutex list_lock_;
    std::mutex grow_lock_;
    mutable std::mutex map_lock_;
    std::unordered_map<std::u16string, file_ref> names_;
    std::vector<file_ref> slots_;

    struct pin_record {
        std::uint64_t id = 0;
        std::uint32_t tick = 0;
        std::vector<std::uint32_t> blocks;  // table indices, each share-locked by the pin
    };
    std::atomic<std::uint64_t> store_id_{0};
    mutable std::mutex pin_lock_;
    std::vector<pin_record> pins_;
    std::uint64_t next_pin_ = 0;
    std::unique_ptr<periodic_timer> pin_timer_;  // made with the first pin
};
