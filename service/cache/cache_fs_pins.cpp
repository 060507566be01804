// Reads answered by places in the cache file: their blocks stay share-locked, so no write and no
// recycling touches them, until the reader releases them or they outlive the bound.
#include "service/cache/cache_fs.hpp"

#include "service/cache/cache_fs_internal.hpp"

#include <algorithm>
#include <random>

namespace {

// Pin and store ids start at a random point: an id from an earlier service or store names nothing.
std::uint64_t random_start()
{
    std::random_device rd;
    return (std::uint64_t{rd()} << 32 | rd()) & 0x7fffffffffffffffu;
}

std::atomic<std::uint64_t> next_store{random_start()};

} // namespace

std::uint64_t cache_fs_next_store_id()
{
    std::uint64_t id = next_store.fetch_add(1) + 1;
    return id != 0 ? id : next_store.fetch_add(1) + 1;
}

bool cache_fs::pin_blocks(held_list& held, std::uint32_t first, std::uint64_t offset, std::uint64_t length,
                          cache_pinned_read& pinned)
{
    pin_record record;
    std::vector<cache_pinned_read::extent> extents;
    auto p = static_cast<std::uint32_t>(offset / cache_block_size);
    auto in_block = static_cast<std::uint32_t>(offset % cache_block_size);
    for (std::uint64_t left = length; left > 0; ++p, in_block = 0) {
        const held_block& h = held[p - first];
        if (h.mode != held_block::shared)
            return false;
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(cache_block_size - in_block, left));
        const std::uint64_t at = block_offset(h.index) + in_block;
        // Blocks that follow one another in the cache file go as one extent.
        if (!extents.empty() && extents.back().offset + extents.back().length == at)
            extents.back().length += n;
        else
            extents.push_back({at, n});
        record.blocks.push_back(h.index);
        left -= n;
    }
    {
        std::lock_guard guard(pin_lock_);
        if (pins_.size() >= max_pins)
            return false;
        if (!pin_timer_)
            pin_timer_ = std::make_unique<periodic_timer>(static_cast<std::int32_t>(pin_bound_ms / 4),
                                                          [this] { expire_pins(); });
        if (++next_pin_ == 0 || next_pin_ == 1)
            next_pin_ = random_start() | 1;
        record.id = next_pin_;
        record.tick = tick_();
        pinned.pin = record.id;
        pinned.extents = std::move(extents);
        pins_.push_back(std::move(record));
    }
    // The pin holds these blocks now: the read lets go of the rest only.
    p = static_cast<std::uint32_t>(offset / cache_block_size);
    for (std::uint64_t left = length + offset % cache_block_size; left > 0; ++p) {
        held[p - first].mode = held_block::none;
        left -= std::min<std::uint64_t>(cache_block_size, left);
    }
    return true;
}

void cache_fs::unpin(std::span<const std::uint64_t> ids)
{
    std::lock_guard guard(pin_lock_);
    for (const std::uint64_t id : ids) {
        auto it = std::find_if(pins_.begin(), pins_.end(), [id](const pin_record& r) { return r.id == id; });
        if (it == pins_.end())
            continue;
        for (const std::uint32_t index : it->blocks)
            table_[index].lock.unlock_shared();
        *it = std::move(pins_.back());
        pins_.pop_back();
    }
}

void cache_fs::expire_pins()
{
    std::lock_guard guard(pin_lock_);
    const std::uint32_t now = tick_();
    std::erase_if(pins_, [&](const pin_record& r) {
        if (now - r.tick < pin_bound_ms)
            return false;
        for (const std::uint32_t index : r.blocks)
            table_[index].lock.unlock_shared();
        return true;
    });
}

std::size_t cache_fs::pinned_count() const
{
    std::lock_guard guard(pin_lock_);
    return pins_.size();
}

void cache_fs::drop_pins()
{
    std::unique_ptr<periodic_timer> timer;
    {
        std::lock_guard guard(pin_lock_);
        timer = std::move(pin_timer_);
    }
    timer.reset();  // waits for a running expiry, which takes the pin lock
    std::lock_guard guard(pin_lock_);
    for (const pin_record& r : pins_)
        for (const std::uint32_t index : r.blocks)
            table_[index].lock.unlock_shared();
    pins_.clear();
}
