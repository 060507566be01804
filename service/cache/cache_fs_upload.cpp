// Making a file complete for an upload and reading it back as a stream.
#include "service/cache/cache_fs.hpp"

#include "service/cache/cache_fs_internal.hpp"

#include <algorithm>
#include <cstring>

// Makes every block of the file present in the cache, so that open_stream can succeed. It works in
// two passes. The first pass, under the file lock, zeroes the hole blocks locally. The second
// pass, without the file lock, fetches the other fresh blocks through read_range. Every held block
// goes on the dirty list. It returns false on abort, on refused growth or on any short read.
bool cache_fs::fill(const file_ref& file_ptr)
{
    if (!file_ptr || !usable(*file_ptr))
        return false;
    cached_file& file = *file_ptr;
    // Cleared before waiting for the file lock, so an abort raised while this call waits still
    // stops it.
    file.abort_fill.store(0);
    std::unique_lock file_lock(file.lock);
    // Checked again because the file may have been dropped while this call waited for its lock.
    if (!usable(file))
        return false;
    // An empty file has no blocks, and size - 1 below would wrap around to the largest value.
    if (file.size == 0)
        return true;
    reach(file, blocks_for(file.size));
    auto aborted = [&] { return file.abort_fill.load() != 0; };
    // Index of the last block: a size of 65537 gives (65536) / 65536 = 1, so two blocks (0 and 1).
    const auto last = static_cast<std::uint32_t>((file.size - 1) / cache_block_size);
    if (aborted())
        return false;
    store_lock_.lock_shared();
    held_list held;
    // Undoes whatever is still held. After the file lock is released (the second pass), it is
    // called with nullptr instead of the file.
    auto give_up = [&](cached_file* restore) {
        release_held(restore, 0, held);
        store_lock_.unlock_shared();
        return false;
    };
    for (;;) {
        collect_and_lock(file, 0, last, held);
        if (aborted())
            return give_up(&file);
        std::uint32_t needed = 0;
        // When the blocks cannot all be taken, the ones already held are released and check_grow
        // is asked about needed. If growth is refused the fill fails; otherwise the whole range is
        // collected again from the start.
        if (!take_blocks(file, 0, held, 0, last, false, settings_.promotion_distance, needed)) {
            release_held(&file, 0, held);
            if (!check_grow(needed)) {
                store_lock_.unlock_shared();
                return false;
            }
            continue;
        }
        break;
    }
    for (std::uint32_t p = 0; p <= last; ++p) {
        held_block& h = held[p];
        // Only a newly taken block standing for a hole is zeroed here. A block that was already
        // cached needs no data, and the other fresh blocks are fetched later.
        if (!h.fresh || h.original != cached_file::hole)
            continue;
        if (!zero_block(h.index, 0, cache_block_size))
            return give_up(&file);
        table_[h.index].owner = file.id;
        table_[h.index].block_number = p;
        // Downgraded and marked not fresh, so that the fetch loop below only releases its shared
        // lock.
        table_[h.index].lock.downgrade();
        h.mode = held_block::shared;
        h.fresh = false;
    }
    {
        // The whole range is marked dirty before any fetch. unsent_blocks counts a block as this
        // file's change only while it is on the dirty list.
        std::lock_guard list_guard(list_lock_);
        for (held_block& h : held)
            table_.dirty_push(h.index);
    }
    // The fetches run without the file lock, so the fields they need are copied first.
    const std::uint64_t size = file.size;
    void* context = file.context;
    file_lock.unlock();

    for (std::uint32_t p = 0; p <= last; ++p) {
        held_block& h = held[p];
        block_entry& e = table_[h.index];
        if (!h.fresh) {
            e.lock.unlock_shared();
            h.mode = held_block::none;
            continue;
        }
        if (aborted())
            return give_up(nullptr);
        auto view = get_view(h.index);
        std::uint32_t length = block_bytes(size, p);
        // A short answer must never become data that is uploaded.
        if (!view || callback_->read_range(context, block_address(view, h.index),
                                           std::uint64_t{p} * cache_block_size, length, false) != length)
            return give_up(nullptr);
        // The owner is set only after the full block has arrived, and just before the exclusive
        // lock is released.
        e.owner = file.id;
        e.block_number = p;
        e.lock.unlock_exclusive();
        // Cleared so that a later give_up does not release this block a second time.
        h = held_block{};
    }
    store_lock_.unlock_shared();
    return true;
}

// Returns a stream that holds a shared lock on every block of a complete file until close_stream.
// It returns nullptr when any position lacks a table block, or when any block fails its owner
// test.
std::unique_ptr<cache_stream> cache_fs::open_stream(const file_ref& file_ptr)
{
    if (!file_ptr || !usable(*file_ptr))
        return nullptr;
    cached_file& file = *file_ptr;
    std::lock_guard file_guard(file.lock);
    if (!usable(file))
        return nullptr;
    const std::uint64_t n = blocks_for(file.size);
    if (file.blocks.size() < n)
        return nullptr;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order;  // index, position
    store_lock_.lock_shared();
    for (std::uint32_t p = 0; p < n; ++p) {
        std::int32_t v = file.blocks[p];
        if (v < 0 || !table_.is_block(v)) {
            store_lock_.unlock_shared();
            return nullptr;  // not complete: fill first
        }
        order.emplace_back(static_cast<std::uint32_t>(v), p);
    }
    // Locks are taken in ascending index order. Sorting also puts two positions with the same
    // index next to each other, which the duplicate test relies on.
    std::sort(order.begin(), order.end());
    std::size_t locked = 0;
    bool valid = true;
    // locked is incremented even on the step that fails, so the cleanup below also releases the
    // lock just taken.
    for (; locked < order.size() && valid; ++locked) {
        auto [index, position] = order[locked];
        table_[index].lock.lock_shared();
        valid = owner_ok(index, file, position) && (locked == 0 || order[locked - 1].first != index);
    }
    if (!valid) {
        // A block that belongs to another file now would upload that file's bytes.
        for (std::size_t k = 0; k < locked; ++k)
            table_[order[k].first].lock.unlock_shared();
        store_lock_.unlock_shared();
        return nullptr;
    }
    auto stream = std::make_unique<cache_stream>();
    stream->file = file_ptr;
    stream->size = file.size;
    stream->remaining = file.size;
    // Only the first n entries are copied; the stream reads only positions below blocks_for(size).
    stream->blocks.assign(file.blocks.begin(), file.blocks.begin() + static_cast<std::ptrdiff_t>(n));
    if (n > 0)
        stream->view = get_view(static_cast<std::uint32_t>(stream->blocks[0]));
    store_lock_.unlock_shared();
    return stream;
}

// Copies up to length bytes, clipped to what remains, and returns the count copied. A length of 0
// rewinds the stream instead. Each block is read from the store file first, and through a mapped
// view when that read fails.
std::uint32_t cache_fs::read_stream(cache_stream& stream, void* buffer, std::uint32_t length)
{
    if (!stream.file || !usable(*stream.file))
        return 0;
    if (length == 0) {
        stream.remaining = stream.size;
        stream.cursor = 0;
        stream.position = 0;
        stream.view.reset();
        return 0;
    }
    length = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, stream.remaining));
    store_lock_.lock_shared();
    auto out = static_cast<std::byte*>(buffer);
    std::uint32_t copied = 0;
    while (copied < length) {
        auto index = static_cast<std::uint32_t>(stream.blocks[stream.cursor]);
        std::uint32_t available = block_bytes(stream.size, stream.cursor) - stream.position;
        std::uint32_t take = std::min(available, length - copied);
        if (!file_.read_at(out + copied, take, block_offset(index) + stream.position)) {
            std::uint32_t block = index - block_table::first_block;
            // The view is replaced only when the block lies outside it. If no view can be had, the
            // loop stops and returns a short count.
            if (!stream.view || block < stream.view->first || block >= stream.view->first + stream.view->count)
                stream.view = get_view(index);
            if (!stream.view)
                break;
            std::memcpy(out + copied, block_address(stream.view, index) + stream.position, take);
        }
        copied += take;
        stream.position += take;
        // Block end reached, so the cursor moves on. With a size of 65537, reading 65537 bytes
        // takes 65536 bytes from block 0, then moves to block 1 for the final byte.
        if (stream.position == block_bytes(stream.size, stream.cursor)) {
            ++stream.cursor;
            stream.position = 0;
        }
    }
    stream.remaining -= copied;
    store_lock_.unlock_shared();
    return copied;
}

void cache_fs::close_stream(std::unique_ptr<cache_stream> stream, bool uploaded)
{
    if (!stream || !stream->file || !usable(*stream->file))
        return;
    stream->view.reset();
    store_lock_.lock_shared();
    {
        std::lock_guard list_guard(list_lock_);
        for (std::int32_t v : stream->blocks) {
            // Only blocks of an upload that succeeded move to the LRU list. Either way, each
            // block's shared lock from open_stream is released.
            if (uploaded)
                table_.lru_append(static_cast<std::uint32_t>(v));
            table_[static_cast<std::uint32_t>(v)].lock.unlock_shared();
        }
    }
    store_lock_.unlock_shared();
}

// Positions outside [from, to) keep unsent_unknown. Inside the range, each entry is -1 (absent),
// -2 (a hole, all zeros), or the block's number counted from first_block when it is this file's
// and on the dirty list. For example, table index first_block + 5 gives 5.
std::vector<std::int32_t> cache_fs::unsent_blocks(const file_ref& file_ptr, std::uint64_t from, std::uint64_t to)
{
    constexpr std::int32_t absent = -1, zeros = -2;
    std::vector<std::int32_t> out;
    if (!file_ptr || !usable(*file_ptr))
        return out;
    cached_file& file = *file_ptr;
    std::lock_guard file_guard(file.lock);
    const std::uint64_t n = blocks_for(file.size);
    out.assign(static_cast<std::size_t>(n), unsent_unknown);
    store_lock_.lock_shared();
    for (std::uint64_t p = from; p < std::min(n, to); ++p) {
        out[p] = absent;
        // A position beyond the blocks vector is a hole from holes_from on, and absent before it.
        const std::int32_t v = p < file.blocks.size() ? file.blocks[p]
                               : p >= file.holes_from ? cached_file::hole
                                                      : cached_file::absent;
        if (v == cached_file::hole) {
            out[p] = zeros;
            continue;
        }
        if (v < 0 || !table_.is_block(v))
            continue;
        // A block held exclusively is being filled for a read: none of this file's changes. Only a
        // block on the dirty list stays this file's until its upload ends.
        block_entry& e = table_[static_cast<std::uint32_t>(v)];
        // An exclusively held block is left as absent rather than waited for.
        if (!e.lock.try_lock_shared())
            continue;
        bool changed = owner_ok(static_cast<std::uint32_t>(v), file, static_cast<std::uint32_t>(p));
        if (changed) {
            std::lock_guard list_guard(list_lock_);
            changed = e.list == block_table::dirty_head;
        }
        e.lock.unlock_shared();
        if (changed)
            out[p] = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) - block_table::first_block);
    }
    store_lock_.unlock_shared();
    return out;
}

bool cache_fs::sync_data()
{
    // False when the store is not open.
    return is_open() && file_.sync_data();
}
