// Reading, writing and resizing cached files.
#include "service/cache/cache_fs.hpp"

#include "service/cache/cache_fs_internal.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// One call moves at most this much, so a range's block offsets fit in 16 bits.
constexpr std::uint32_t max_transfer = 1u << 30;
// A smaller read is copied out of the cache file: that costs less than mapping a view for it.
constexpr std::uint64_t min_offered = 128 * 1024;

}  // namespace

// Serves a read from cache blocks, fetching missing ones through ensure_blocks. The bytes go out
// in one of three ways, tried in order: as a pin, as views offered to the sink, or copied into
// buffer. On every return the file lock goes out of scope and the store lock, once taken, is
// released.
std::uint32_t cache_fs::read(const file_ref& file_ptr, void* buffer, std::uint64_t offset, std::uint32_t fetch_length,
                             std::uint32_t copy_length, icache_fs_callback* callback, const view_sink* sink,
                             cache_pinned_read* pinned)
{
    if (!file_ptr || !usable(*file_ptr))
        return 0;
    cached_file& file = *file_ptr;
    std::unique_lock file_lock(file.lock);
    icache_fs_callback* cb = callback ? callback : callback_;
    if (!usable(file) || !cb || offset >= file.size)
        return 0;
    // Example: size 100, offset 90, fetch_length 50 gives fetch 10. Copy is then capped at fetch,
    // so copy_length can be smaller than what gets cached but never larger.
    std::uint64_t fetch = std::min<std::uint64_t>({fetch_length, file.size - offset, max_transfer});
    std::uint64_t copy = std::min<std::uint64_t>(copy_length, fetch);
    if (fetch == 0)
        return 0;
    // With block size B, offset B+10 and fetch 2B give first 1 and last 3.
    auto first = static_cast<std::uint32_t>(offset / cache_block_size);
    auto last = static_cast<std::uint32_t>((offset + fetch - 1) / cache_block_size);
    reach(file, std::uint64_t{last} + 1);
    std::uint32_t start = first;
    // Example: last_fetch_end 10 and gap_blocks 4. A read whose first block is 13 starts at 10, so
    // blocks 10 to 12 are fetched too; a first block of 15 does not. The strict less-than means a
    // read starting at last_fetch_end itself is not widened.
    if (file.last_fetch_end != -1 && static_cast<std::uint32_t>(file.last_fetch_end) < first &&
        first <= static_cast<std::uint64_t>(file.last_fetch_end) + std::max<int>(settings_.gap_blocks, 0))
        start = static_cast<std::uint32_t>(file.last_fetch_end);  // fetch the skipped blocks as read-ahead

    // The shared store lock stays held from here until each later return path releases it.
    store_lock_.lock_shared();
    held_list held;
    if (!ensure_blocks(file, start, last, held, file_lock, *cb)) {
        store_lock_.unlock_shared();
        return 0;
    }
    // On success pin_blocks marks the read's blocks as none, so release_held lets go only of
    // read-ahead blocks before first. The buffer is never written on this path.
    if (pinned != nullptr && copy >= min_pinned && pin_blocks(held, start, offset, copy, *pinned)) {
        release_held(nullptr, start, held);
        store_lock_.unlock_shared();
        return static_cast<std::uint32_t>(copy);
    }
    // offer_views changes no modes, so release_held still releases every held block after the sink
    // has used the views.
    if (sink != nullptr && copy >= min_offered && offer_views(held, start, offset, copy, *sink)) {
        release_held(nullptr, start, held);
        store_lock_.unlock_shared();
        return static_cast<std::uint32_t>(copy);
    }
    auto out = static_cast<std::byte*>(buffer);
    std::uint64_t left = copy;
    std::uint32_t in_block = static_cast<std::uint32_t>(offset % cache_block_size);
    bool ok = true;
    // held begins at start, not first, so block p sits at p - start. Read-ahead blocks are skipped
    // here and released later.
    for (std::uint32_t p = first; p <= last && left > 0; ++p) {
        held_block& h = held[p - start];
        auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(cache_block_size - in_block, left));
        if (!load_bytes(h.index, in_block, out, n)) {
            ok = false;
            break;
        }
        // This block's shared lock is dropped as soon as its bytes are copied. Setting mode to
        // none keeps release_held from unlocking it a second time.
        table_[h.index].lock.unlock_shared();
        h.mode = held_block::none;
        out += n;
        left -= n;
        in_block = 0;
    }
    release_held(nullptr, start, held);
    store_lock_.unlock_shared();
    // On a failed load_bytes, earlier blocks may already be in buffer, but the call still reports
    // 0.
    return ok ? static_cast<std::uint32_t>(copy) : 0;
}

// Builds spans straight into the mapped cache file and hands them to sink in a single call.
// Returns false without calling sink if any block has no view.
bool cache_fs::offer_views(held_list& held, std::uint32_t first, std::uint64_t offset, std::uint64_t length,
                           const view_sink& sink)
{
    std::vector<wnd_man::view_ref> views;
    std::vector<std::span<const std::byte>> parts;
    auto p = static_cast<std::uint32_t>(offset / cache_block_size);
    auto in_block = static_cast<std::uint32_t>(offset % cache_block_size);
    for (std::uint64_t left = length; left > 0; ++p, in_block = 0) {
        const held_block& h = held[p - first];
        auto view = get_view(h.index);
        if (!view)
            return false;
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(cache_block_size - in_block, left));
        const std::byte* at = block_address(view, h.index) + in_block;
        // Blocks that follow one another in the cache file go as one part.
        if (!parts.empty() && parts.back().data() + parts.back().size() == at)
            parts.back() = std::span(parts.back().data(), parts.back().size() + n);
        else
            parts.emplace_back(at, n);
        // Each view_ref is kept until sink returns, so the mapped addresses in parts stay valid
        // while it runs.
        views.push_back(std::move(view));
        left -= n;
    }
    return sink(parts);
}

// Reports whether every block of the range is cached and still owned by this file, without
// fetching or locking for long. Holes count as held.
bool cache_fs::holds(const file_ref& file_ptr, std::uint64_t offset, std::uint32_t length)
{
    if (!file_ptr || length == 0)
        return false;
    cached_file& file = *file_ptr;
    std::lock_guard file_guard(file.lock);
    if (!usable(file) || offset >= file.size)
        return false;
    const std::uint64_t end = std::min<std::uint64_t>(offset + length, file.size);
    for (std::uint64_t p = offset / cache_block_size; p <= (end - 1) / cache_block_size; ++p) {
        // Positions past the list read as holes from holes_from on, and as absent before it.
        const std::int32_t at = p < file.blocks.size() ? file.blocks[p]
                                : p >= file.holes_from  ? cached_file::hole
                                                        : cached_file::absent;
        if (at == cached_file::hole)
            continue;
        // A listed block may have gone to another file since.
        if (at < 0 || !table_.is_block(static_cast<std::uint32_t>(at)))
            return false;
        const auto index = static_cast<std::uint32_t>(at);
        table_[index].lock.lock_shared();
        // The owner is checked under the block's shared lock, so a block being recycled or
        // rewritten is not judged mid-change.
        const bool kept = owner_ok(index, file, static_cast<std::uint32_t>(p));
        table_[index].lock.unlock_shared();
        if (!kept)
            return false;
    }
    return true;
}

// Writes through the cache only and marks the blocks dirty. Returns length, or 0 when anything
// fails.
std::uint32_t cache_fs::write(const file_ref& file_ptr, const void* data, std::uint64_t offset, std::uint32_t length)
{
    if (!file_ptr || length == 0 || length > max_transfer || !usable(*file_ptr))
        return 0;
    cached_file& file = *file_ptr;
    std::unique_lock file_lock(file.lock);
    std::uint64_t end = offset + length;
    if (!usable(file) || blocks_for(end) > cache_max_file_blocks)
        return 0;
    // Bytes between the old end and the write read as zeros, not as whatever the server lacks.
    if (offset > file.size && !extend(file, offset))
        return 0;
    // After extend has moved file.size up to offset, end exceeds it because length is nonzero, so
    // extending is true on that path.
    const bool extending = end > file.size;
    reach(file, blocks_for(end));
    auto first = static_cast<std::uint32_t>(offset / cache_block_size);
    auto last = static_cast<std::uint32_t>((end - 1) / cache_block_size);
    const std::size_t n = last - first + 1;

    store_lock_.lock_shared();
    held_list held;
    std::vector<wnd_man::view_ref> views(n);
    // Passing &file makes release_held put back the list values it recorded. nullptr leaves the
    // list as changed.
    auto give_up = [&](cached_file* restore) {
        release_held(restore, first, held);
        store_lock_.unlock_shared();
        return 0u;
    };
    for (;;) {
        collect_and_lock(file, first, last, held);
        // Upgrade in ascending index order before taking new blocks: while it waits for readers,
        // this thread holds nothing a reader could be waiting for. A block that changed hands
        // meanwhile is dropped and replaced below.
        std::vector<std::pair<std::uint32_t, std::size_t>> order;
        for (std::size_t k = 0; k < n; ++k) {
            if (held[k].mode == held_block::shared)
                order.emplace_back(held[k].index, k);
        }
        std::sort(order.begin(), order.end());
        for (auto [index, k] : order) {
            // A false result means the lock was let go while upgrading, so the block may have
            // changed owner. It is then checked again and, if lost, marked absent so that
            // take_blocks replaces it.
            bool undisturbed = table_[index].lock.upgrade();
            held[k].mode = held_block::exclusive;
            if (!undisturbed && !owner_ok(index, file, first + static_cast<std::uint32_t>(k))) {
                table_[index].lock.unlock_exclusive();
                held[k] = held_block{};
                file.blocks[first + k] = cached_file::absent;
            }
        }
        std::uint32_t needed = 0;
        if (take_blocks(file, first, held, 0, n - 1, false, settings_.promotion_distance, needed))
            break;
        release_held(&file, first, held);
        // Every lock was dropped above, so growing the store waits on nothing this thread holds.
        // The loop then collects and locks the range again from scratch.
        if (!check_grow(needed)) {
            store_lock_.unlock_shared();
            return 0;
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        views[k] = get_view(held[k].index);
        if (!views[k])
            return give_up(&file);
    }

    const std::uint64_t size = file.size;
    void* context = file.context;
    // size and context are copied first because, without an extension, the file lock is dropped
    // here and other callers may change the file. When extending, the lock stays held until
    // file.size is set, so restore can undo the list.
    if (!extending)
        file_lock.unlock();
    cached_file* restore = extending ? &file : nullptr;

    // Server bytes around the written range, fetched before anything is written so that a short
    // answer leaves the file as it was.
    std::unique_ptr<std::byte[]> edge;
    auto fill = [&](std::size_t k, std::uint32_t from, std::uint32_t to) {
        if (from >= to)
            return true;
        // A block that was a hole reads as zeros, so it is zeroed instead of being fetched. One
        // edge buffer is shared by the head and tail fetches.
        if (held[k].original == cached_file::hole)
            return zero_block(held[k].index, from, to);
        if (!edge)
            edge = std::make_unique_for_overwrite<std::byte[]>(cache_block_size);
        std::uint64_t file_offset = (std::uint64_t{first} + k) * cache_block_size + from;
        return callback_->read_range(context, edge.get(), file_offset, to - from, false) == to - from &&
               store_bytes(held[k].index, from, edge.get(), to - from);
    };
    const auto start = static_cast<std::uint32_t>(offset % cache_block_size);
    const auto tail = static_cast<std::uint32_t>(end % cache_block_size);
    const std::size_t kl = n - 1;
    // Only a fresh block lacks the bytes before start. Example: start 100 fetches file bytes
    // first*B to first*B+99. A block already held keeps its own bytes.
    if (held[0].fresh && start != 0 && !fill(0, 0, start))
        return give_up(restore);
    // A tail of 0 means the write ends on a block boundary, so nothing after it needs filling.
    // When n is 1, the head and the tail fill the same block.
    if (tail != 0) {
        if (end >= size) {
            // Space the cache file never used holds zeros already (a small new file is one block).
            if (!(held[kl].fresh && held[kl].zeros) && !zero_block(held[kl].index, tail, cache_block_size))
                return give_up(restore);
        } else if (held[kl].fresh) {
            // Example: size 5B+300, last 5, tail 100 give valid 300. Bytes 100 to 299 are fetched
            // and 300 to B are zeroed.
            std::uint32_t valid = block_bytes(size, last);
            if (!fill(kl, tail, valid) || !zero_block(held[kl].index, valid, cache_block_size))
                return give_up(restore);
        }
    }

    {
        // Every block is listed dirty while still held exclusively.
        std::lock_guard list_guard(list_lock_);
        for (held_block& h : held)
            table_.dirty_push(h.index);
    }
    auto in = static_cast<const std::byte*>(data);
    std::uint32_t left = length;
    for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t from = k == 0 ? start : 0;
        std::uint32_t count = std::min(cache_block_size - from, left);
        // When store_bytes fails, the bytes are copied into the mapped view instead.
        if (!store_bytes(held[k].index, from, in, count))
            std::memcpy(block_address(views[k], held[k].index) + from, in, count);
        in += count;
        left -= count;
        block_entry& e = table_[held[k].index];
        // Owner and block number are set before the exclusive lock drops, so the next locker sees
        // the block as this file's. The reset entry leaves nothing for release_held.
        e.owner = file.id;
        e.block_number = first + static_cast<std::uint32_t>(k);
        e.lock.unlock_exclusive();
        held[k] = held_block{};
    }
    if (extending)
        file.size = end;
    store_lock_.unlock_shared();
    return length;
}

// Growing goes through extend. Shrinking lowers size first, then passes listed blocks at and past
// keep to move_listed_blocks and cuts the list there. Example: new_size 2B+1 keeps 3 blocks.
bool cache_fs::set_size(const file_ref& file_ptr, std::uint64_t new_size)
{
    if (!file_ptr || !usable(*file_ptr))
        return false;
    cached_file& file = *file_ptr;
    std::lock_guard file_guard(file.lock);
    if (!usable(file) || blocks_for(new_size) > cache_max_file_blocks)
        return false;
    if (new_size == file.size)
        return true;
    if (new_size > file.size)
        return extend(file, new_size);
    store_lock_.lock_shared();
    file.size = new_size;
    std::uint64_t keep = blocks_for(new_size);
    if (file.blocks.size() > keep) {
        move_listed_blocks(file, keep, true);
        file.blocks.resize(keep);
    }
    store_lock_.unlock_shared();
    return true;
}

// Grows the file to new_size with the file lock held: the old last block is zeroed past the old end
// (its head fetched if it is not cached) and every later block becomes a hole.
bool cache_fs::extend(cached_file& file, std::uint64_t new_size)
{
    // i is the block holding the old end and o is the offset of the end inside it. Example: size
    // 3B+40 gives i 3 and o 40.
    const auto i = static_cast<std::uint32_t>(file.size / cache_block_size);
    const auto o = static_cast<std::uint32_t>(file.size % cache_block_size);
    reach(file, std::uint64_t{i} + 1);
    store_lock_.lock_shared();
    auto fail = [&] {
        store_lock_.unlock_shared();
        return false;
    };
    // Every retry path first sets the entry to absent, so the next pass takes the hole or
    // allocation branch, or fails.
    for (bool settled = false; !settled;) {
        std::int32_t v = file.blocks[i];
        // The list can name an index that is no longer a block. It is treated as absent.
        if (v >= 0 && !table_.is_block(v))
            v = file.blocks[i] = cached_file::absent;
        if (v >= 0) {
            auto index = static_cast<std::uint32_t>(v);
            block_entry& e = table_[index];
            e.lock.lock_shared();
            if (!owner_ok(index, file, i)) {
                e.lock.unlock_shared();
                file.blocks[i] = cached_file::absent;
                continue;
            }
            // A lost upgrade is followed by a second owner check, as in write.
            if (!e.lock.upgrade() && !owner_ok(index, file, i)) {
                e.lock.unlock_exclusive();
                file.blocks[i] = cached_file::absent;
                continue;
            }
            if (!zero_block(index, o, cache_block_size)) {
                e.lock.unlock_exclusive();
                return fail();
            }
            {
                std::lock_guard list_guard(list_lock_);
                table_.dirty_push(index);
            }
            e.lock.unlock_exclusive();
            settled = true;
        } else if (v == cached_file::hole) {
            settled = true;
        } else if (o == 0) {
            // The old end sits on a block boundary, so block i holds no old bytes and becomes a
            // hole.
            file.blocks[i] = cached_file::hole;
            settled = true;
        } else {
            std::uint32_t index;
            {
                std::lock_guard list_guard(list_lock_);
                index = table_.alloc_block(settings_.promotion_distance);
                // alloc_block hands the block back exclusively locked, which is why each failure
                // unlocks it. Owner 0 keeps it from counting as any file's while it is being
                // filled.
                if (index && !reserve_block(index)) {
                    table_[index].lock.unlock_exclusive();
                    index = 0;
                }
                if (index)
                    table_[index].owner = 0;
            }
            // No block was free, so the store grows by one and the loop tries again.
            if (!index) {
                if (!check_grow(1))
                    return fail();
                continue;
            }
            block_entry& e = table_[index];
            // The head, bytes 0 to o of block i, comes from the server, and the rest is zeroed. A
            // short answer puts the block back at the front of the LRU list unused.
            auto head = std::make_unique_for_overwrite<std::byte[]>(o);
            if (callback_->read_range(file.context, head.get(), std::uint64_t{i} * cache_block_size, o, false) != o ||
                !store_bytes(index, 0, head.get(), o) || !zero_block(index, o, cache_block_size)) {
                e.lock.unlock_exclusive();
                std::lock_guard list_guard(list_lock_);
                table_.lru_push_front(index);
                return fail();
            }
            file.blocks[i] = static_cast<std::int32_t>(index);
            e.owner = file.id;
            e.block_number = i;
            {
                std::lock_guard list_guard(list_lock_);
                table_.dirty_push(index);
            }
            e.lock.unlock_exclusive();
            settled = true;
        }
    }
    // Every listed block after i becomes a hole, and holes_from is lowered to i+1, so unlisted
    // positions past the new end also read as zeros.
    for (std::size_t p = i + 1; p < file.blocks.size(); ++p)
        file.blocks[p] = cached_file::hole;
    file.holes_from = std::min<std::uint64_t>(file.holes_from, std::uint64_t{i} + 1);
    file.size = new_size;
    store_lock_.unlock_shared();
    return true;
}
