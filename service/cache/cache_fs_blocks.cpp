// Locking, allocation, fetching and growth of the blocks behind a cached file's range.
#include "service/cache/cache_fs.hpp"

#include "service/cache/cache_fs_internal.hpp"

#include <algorithm>
#include <memory>

thread_local cache_fs::receive_context* cache_fs::receiving_ = nullptr;

namespace {

// A fetch within this long of the file's last one, starting where it ended, continues it.
constexpr std::uint32_t continuation_ms = 9999;
// A promotion distance that puts a block at the recent end of the recycling list.
constexpr std::uint32_t recent_end = ~std::uint32_t{0};

} // namespace

// Share-locks, in ascending index order, every block the file lists for first..last that still
// belongs to it; positions whose block is gone (or listed twice) become absent.
void cache_fs::collect_and_lock(cached_file& file, std::uint32_t first, std::uint32_t last, held_list& held)
{
    held.assign(last - first + 1, held_block{});
    std::vector<std::pair<std::uint32_t, std::uint32_t>> listed;  // index, position
    for (std::uint32_t p = first; p <= last; ++p) {
        std::int32_t v = file.blocks[p];
        if (v >= 0 && !table_.is_block(v))
            v = file.blocks[p] = cached_file::absent;
        held[p - first].original = v;
        if (v >= 0)
            listed.emplace_back(static_cast<std::uint32_t>(v), p);
    }
    std::sort(listed.begin(), listed.end());
    for (std::size_t i = 0; i < listed.size();) {
        std::uint32_t index = listed[i].first;
        std::size_t end = i;
        while (end < listed.size() && listed[end].first == index)
            ++end;
        table_[index].lock.lock_shared();
        bool kept = false;
        for (std::size_t j = i; j < end; ++j) {
            std::uint32_t p = listed[j].second;
            if (!kept && owner_ok(index, file, p)) {
                held[p - first].index = index;
                held[p - first].mode = held_block::shared;
                kept = true;
            } else {
                file.blocks[p] = held[p - first].original = cached_file::absent;
            }
        }
        if (!kept)
            table_[index].lock.unlock_shared();
        i = end;
    }
}

// Lets go of every block held. With the file lock held (file given), positions taken for this
// operation get their old list value back; fresh blocks go to the victim end either way.
void cache_fs::release_held(cached_file* file, std::uint32_t first, held_list& held)
{
    bool any_fresh = false;
    for (std::size_t k = 0; k < held.size(); ++k) {
        held_block& h = held[k];
        if (h.mode == held_block::shared)
            table_[h.index].lock.unlock_shared();
        else if (h.mode == held_block::exclusive)
            table_[h.index].lock.unlock_exclusive();
        if (h.fresh) {
            any_fresh = true;
            if (file)
                file->blocks[first + k] = h.original;
        }
        h.mode = held_block::none;
    }
    if (!any_fresh)
        return;
    std::lock_guard list_guard(list_lock_);
    for (held_block& h : held) {
        if (h.fresh) {
            h.fresh = false;
            table_.lru_push_front(h.index);
        }
    }
}

bool cache_fs::take_blocks(cached_file& file, std::uint32_t first, held_list& held, std::size_t from,
                           std::size_t to, bool touch, std::uint32_t distance, std::uint32_t& still_needed)
{
    still_needed = 0;
    std::lock_guard list_guard(list_lock_);
    for (std::size_t k = from; k <= to; ++k) {
        held_block& h = held[k];
        if (h.mode != held_block::none) {
            if (touch)
                table_.lru_touch(h.index, distance);
            continue;
        }
        if (still_needed) {
            ++still_needed;
            continue;
        }
        std::uint32_t index = table_.alloc_block(distance);
        bool unused = false;
        if (index && !reserve_block(index, &unused)) {
            table_[index].lock.unlock_exclusive();
            index = 0;
        }
        if (!index) {
            ++still_needed;
            continue;
        }
        h.index = index;
        h.mode = held_block::exclusive;
        h.fresh = true;
        h.zeros = unused;
        table_[index].owner = 0;  // half-filled data belong to no file
        file.blocks[first + k] = static_cast<std::int32_t>(index);
    }
    return still_needed == 0;
}

bool cache_fs::ensure_blocks(cached_file& file, std::uint32_t first, std::uint32_t last, held_list& held,
                             std::unique_lock<std::mutex>& file_lock, icache_fs_callback& callback)
{
    // Data to keep takes blocks never used before, growing the cache for them, and leaves the
    // data of the recycling list where it is. A failed growth only means recycling after all.
    const bool keep = callback.keeps_fetched(file.context);
    if (keep && short_of_unused(last - first + 1))
        check_grow(last - first + 1, true);
    for (;;) {
        collect_and_lock(file, first, last, held);
        auto missing = [&](const held_block& h) { return h.mode == held_block::none; };
        auto first_missing = std::find_if(held.begin(), held.end(), missing);
        if (first_missing == held.end())
            return true;
        std::uint32_t first_pos = first + static_cast<std::uint32_t>(first_missing - held.begin());
        std::uint32_t last_pos = first + static_cast<std::uint32_t>(
                                             held.rend() - std::find_if(held.rbegin(), held.rend(), missing)) - 1;

        // A fetch that continues the file's last one is a pass through the file: its blocks stay
        // within the promotion distance of the victim end once the blocks never used are spent,
        // so the pass recycles its own blocks and not the rest of the cache. Any other fetch is
        // data a reader may come back to: its blocks go to the recent end and are recycled only
        // after every block ahead of them.
        const bool continuation = !keep && file.last_fetch_end == static_cast<std::int32_t>(first_pos) &&
                                  tick_() - file.last_fetch_tick <= continuation_ms;
        const std::uint32_t distance = continuation ? pass_distance() : recent_end;
        std::uint32_t still_needed = 0;
        if (!take_blocks(file, first, held, first_pos - first, last_pos - first, true, distance, still_needed)) {
            release_held(&file, first, held);
            if (!check_grow(still_needed))
                return false;
            continue;
        }

        // Holes need no server: zero them now, while the file lock can still restore the list.
        // The zeros exist only here, not on the server, so the block waits for the upload on the
        // dirty list: recycled, it would come back as the server's bytes.
        for (std::uint32_t p = first_pos; p <= last_pos; ++p) {
            held_block& h = held[p - first];
            if (!h.fresh || h.original != cached_file::hole)
                continue;
            if (!zero_block(h.index, 0, cache_block_size)) {
                release_held(&file, first, held);
                return false;
            }
            {
                std::lock_guard list_guard(list_lock_);
                table_.dirty_push(h.index);
            }
            table_[h.index].owner = file.id;
            table_[h.index].block_number = p;
            table_[h.index].lock.downgrade();
            h.mode = held_block::shared;
            h.fresh = false;
        }

        file.last_fetch_end = static_cast<std::int32_t>(last_pos + 1);
        file.last_fetch_tick = tick_();
        std::uint64_t size = file.size;
        void* context = file.context;
        file_lock.unlock();  // the fetches run without the file lock

        if (!fetch_blocks(file, first, held, size, context, continuation, callback)) {
            release_held(nullptr, first, held);
            return false;
        }
        return true;
    }
}

bool cache_fs::fetch_blocks(cached_file& file, std::uint32_t first, held_list& held, std::uint64_t size,
                            void* context, bool continuation, icache_fs_callback& callback)
{
    std::vector<std::uint16_t> offsets;
    for (std::size_t k = 0; k < held.size(); ++k) {
        if (held[k].fresh)
            offsets.push_back(static_cast<std::uint16_t>(k));
    }
    if (offsets.empty())
        return true;
    auto count = static_cast<std::uint32_t>(offsets.size());
    callback.on_blocks_missing(context, first, offsets.data(), count, size);

    auto mark_valid = [&](std::uint16_t k) {
        held_block& h = held[k];
        table_[h.index].owner = file.id;
        table_[h.index].block_number = first + k;
        table_[h.index].lock.downgrade();
        h.mode = held_block::shared;
        h.fresh = false;
    };

    if (settings_.multi_block_reads) {
        receive_context ctx;
        ctx.store = this;
        ctx.held = &held;
        ctx.offsets = offsets;
        for (std::uint16_t k : offsets)
            ctx.lengths.push_back(block_bytes(size, std::uint64_t{first} + k));
        ctx.received.assign(offsets.size(), 0);
        receive_context* saved = receiving_;
        receiving_ = &ctx;
        bool ok = callback.read_blocks(context, first, offsets.data(), count, size);
        receiving_ = saved;
        if (!ok || ctx.started_over)
            return false;
        // Only blocks that arrived whole become valid.
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            if (ctx.received[i] != ctx.lengths[i])
                return false;
        }
        for (std::uint16_t k : offsets)
            mark_valid(k);
        return true;
    }

    // All blocks are asked for at once, so a stream serves the whole read in one hand-over. They
    // arrive in a buffer of this read's own and go to the cache file from there.
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(std::size_t{count} * cache_block_size);
    std::vector<std::byte*> dests;
    std::vector<std::uint64_t> positions;
    std::vector<std::uint32_t> lengths;
    for (std::uint16_t k : offsets) {
        std::uint64_t position = std::uint64_t{first} + k;
        dests.push_back(buffer.get() + dests.size() * cache_block_size);
        positions.push_back(position * cache_block_size);
        lengths.push_back(block_bytes(size, position));
    }
    std::vector<std::uint32_t> got(offsets.size(), 0);
    callback.read_ranges(context, dests, positions, lengths, continuation, got);
    for (std::size_t i = 0; i < offsets.size();) {
        if (got[i] != lengths[i])
            return false;
        // Blocks next to each other in the cache file as in the buffer go in one write.
        std::size_t end = i + 1;
        std::uint32_t bytes = lengths[i];
        while (end < offsets.size() && got[end] == lengths[end] && lengths[end - 1] == cache_block_size &&
               held[offsets[end]].index == held[offsets[end - 1]].index + 1) {
            bytes += lengths[end];
            ++end;
        }
        if (!store_bytes(held[offsets[i]].index, 0, dests[i], bytes))
            return false;
        for (; i < end; ++i)
            mark_valid(offsets[i]);
    }
    return true;
}

int cache_fs::receive(const void* data, std::uint32_t length)
{
    receive_context* ctx = receiving_;
    if (!ctx)
        return 1;
    if (length == 0xFFFFFFFFu) {
        ctx->started_over = ctx->started_over || ctx->rewound;
        ctx->rewound = false;
        ctx->mark_current = ctx->current;
        ctx->mark_position = ctx->position;
        return 1;
    }
    ctx->rewound = length == 0;
    if (length == 0) {
        for (std::size_t i = ctx->mark_current; i < ctx->received.size(); ++i)
            ctx->received[i] = i == ctx->mark_current ? std::min(ctx->received[i], ctx->mark_position) : 0;
        ctx->current = ctx->mark_current;
        ctx->position = ctx->mark_position;
        return 1;
    }
    auto bytes = static_cast<const std::byte*>(data);
    while (length > 0 && ctx->current < ctx->offsets.size()) {
        std::uint32_t room = ctx->lengths[ctx->current] - ctx->position;
        if (room == 0) {
            ++ctx->current;
            ctx->position = 0;
            continue;
        }
        std::uint32_t take = std::min(room, length);
        std::uint32_t index = (*ctx->held)[ctx->offsets[ctx->current]].index;
        if (!store_bytes(index, ctx->position, bytes, take))
            return 1;  // the block stays short and the read fails
        ctx->position += take;
        ctx->received[ctx->current] = ctx->position;
        bytes += take;
        length -= take;
    }
    return 1;
}

std::uint32_t cache_fs::receive_room() const
{
    const receive_context* ctx = receiving_;
    if (!ctx)
        return 0;
    std::size_t i = ctx->current;
    if (i < ctx->lengths.size() && ctx->position == ctx->lengths[i]) {
        // A full block that is the last of its run ends it, unless the next run was just announced.
        const bool run_goes_on = i + 1 < ctx->offsets.size() && ctx->offsets[i + 1] == ctx->offsets[i] + 1;
        const bool next_run = ctx->mark_current == i && ctx->mark_position == ctx->position;
        if (!run_goes_on && !next_run)
            return 0;
        ++i;
    }
    if (i >= ctx->lengths.size())
        return 0;
    std::uint64_t room = ctx->lengths[i] - (i == ctx->current ? ctx->position : 0);
    for (std::size_t k = i + 1; k < ctx->lengths.size() && ctx->offsets[k] == ctx->offsets[k - 1] + 1; ++k)
        room += ctx->lengths[k];
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(room, 0xFFFFFFFEu));
}

bool cache_fs::reserve_block(std::uint32_t index, bool* unused)
{
    const std::uint32_t block = index - block_table::first_block;
    if (unused != nullptr)
        *unused = false;
    if (reserved_[block])
        return true;
    // A block never reserved was never used: it holds nobody's data and can be given back as it is.
    if (!file_.reserve(std::uint64_t{block} * cache_block_size, cache_block_size))
        return false;
    reserved_[block] = true;
    ++reserved_count_;
    if (unused != nullptr)
        *unused = true;
    return true;
}

std::uint32_t cache_fs::pass_distance()
{
    // Behind the unused blocks: a pass fills the room nobody uses before it recycles its own.
    std::lock_guard list_guard(list_lock_);
    const std::uint64_t unused = blocks_ > reserved_count_ ? std::uint64_t{blocks_} - reserved_count_ : 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(settings_.promotion_distance + unused, recent_end - 1));
}

bool cache_fs::short_of_unused(std::uint32_t needed)
{
    std::lock_guard list_guard(list_lock_);
    return std::uint64_t{reserved_count_} + needed > blocks_;
}

bool cache_fs::may_keep(std::uint64_t blocks)
{
    const std::int64_t free = file_.free_bytes();
    store_lock_.lock_shared();
    const std::uint64_t after = std::uint64_t{blocks_} + blocks;
    store_lock_.unlock_shared();
    if (after > cache_max_blocks)
        return false;
    if (free < 0)
        return true;
    const std::uint64_t wanted = blocks * cache_block_size;
    return wanted <= static_cast<std::uint64_t>(free) &&
           after * cache_block_size <= static_cast<std::uint64_t>(free) - wanted;
}

// Called with the store lock held shared and no block locks; returns with the store lock held shared.
bool cache_fs::check_grow(std::uint32_t needed, bool optional)
{
    std::uint32_t seen = blocks_;
    store_lock_.unlock_shared();
    std::lock_guard grow_guard(grow_lock_);
    bool grown = blocks_ != seen;
    if (!grown) {
        std::uint32_t ceiling = 0xFFFFFFFFu;
        std::uint64_t wanted = std::uint64_t{blocks_} + needed;
        int decision = callback_->grow_decision(static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, 0xFFFFFFFFu)),
                                                ceiling);
        std::int64_t free = file_.free_bytes();
        if (decision != grow_refuse && !(optional && decision == grow_exact) &&
            !(free >= 0 && static_cast<std::uint64_t>(free) < std::uint64_t{needed} * cache_block_size))
            grown = grow(needed, decision, ceiling);
    }
    store_lock_.lock_shared();
    return grown;
}

bool cache_fs::grow(std::uint32_t needed, int decision, std::uint32_t ceiling)
{
    store_lock_.lock_exclusive();
    std::uint64_t g = needed;
    if (decision != grow_exact) {
        g = std::max<std::uint64_t>(g, settings_.growth_step);
        if (decision != grow_step_only && settings_.growth_percent > 0)
            g += std::uint64_t{blocks_} * static_cast<std::uint64_t>(settings_.growth_percent) / 100;
    }
    std::uint64_t target = blocks_ + g;
    if (target > ceiling && blocks_ < ceiling)
        target = ceiling;
    target = std::min<std::uint64_t>(target, cache_max_blocks);
    // The file never grows past what the disk could still give it: the blocks already reserved and
    // the free room.
    std::uint64_t limit = cache_max_blocks;
    {
        std::lock_guard list_guard(list_lock_);
        const std::int64_t free = file_.free_bytes();
        if (free >= 0)
            limit = std::min<std::uint64_t>(limit, reserved_count_ + static_cast<std::uint64_t>(free) / cache_block_size);
    }
    target = std::min(target, limit);
    bool ok = target > blocks_ && file_.grow(target * cache_block_size);
    if (!ok && target > std::uint64_t{blocks_} + needed && std::uint64_t{blocks_} + needed <= limit) {
        target = std::uint64_t{blocks_} + needed;
        ok = file_.grow(target * cache_block_size);
    }
    if (ok) {
        auto blocks = static_cast<std::uint32_t>(target);
        views_->set_total_blocks(blocks);
        {
            std::lock_guard list_guard(list_lock_);
            table_.grow(blocks);
            reserved_.resize(blocks, false);
        }
        blocks_ = blocks;
    }
    store_lock_.unlock_exclusive();
    return ok;
}
