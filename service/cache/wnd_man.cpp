/*
 * Hands out shared, counted views over windows of one cache file, mapping them through the map
 * function given to set_functions and unmapping them through its pair. get_view reuses any mapped
 * view that covers the request, or else places and maps a new window. Dropping the last reference
 * puts a view at the head of an idle list; release_view evicts from the tail once more than
 * view_limit views are mapped. The periodic sweep unmaps views idle past idle_timeout, and every
 * list and count changes under lock_.
 */
#include "service/cache/wnd_man.hpp"

#include <iterator>

std::shared_ptr<wnd_man> wnd_man::create(tick_source tick)
{
    std::shared_ptr<wnd_man> mgr(new wnd_man(std::move(tick)));
    // Stopped first thing in the destructor, so the raw pointer never outlives the manager.
    mgr->sweep_timer_ = std::make_unique<periodic_timer>(2000, [raw = mgr.get()] { raw->sweep(); });
    return mgr;
}

wnd_man::wnd_man(tick_source tick) : tick_(std::move(tick)), last_sweep_tick_(tick_()) {}

wnd_man::~wnd_man()
{
    sweep_timer_.reset();  // after this the sweep never runs again
    std::lock_guard guard(lock_);
    for (auto& [first, desc] : views_) {
        if (unmap_ && desc->base)
            unmap_(*desc);
    }
    views_.clear();
}

void wnd_man::set_functions(map_function map, unmap_function unmap)
{
    std::lock_guard guard(lock_);
    map_ = std::move(map);
    unmap_ = std::move(unmap);
}

void wnd_man::set_total_blocks(std::uint32_t blocks)
{
    std::lock_guard guard(lock_);
    total_blocks_ = blocks;
}

std::size_t wnd_man::mapped_views() const
{
    std::lock_guard guard(lock_);
    return views_.size();
}

std::size_t wnd_man::idle_views() const
{
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(idle_count_);
}

std::pair<std::uint32_t, std::uint32_t> wnd_man::place_window(std::uint32_t first, std::uint32_t last) const
{
    std::uint32_t w = window_blocks;
    std::uint32_t total = total_blocks_;
    // Example with window_blocks 10 and 100 blocks: first 50 and last 52 give middle 51 and start
    // 43, a view of blocks 43..52. First 40 and last 60 give start 42, and since 42+10 does not
    // pass 60 the count grows to 19 to cover the request.
    std::uint64_t middle = (std::uint64_t{first} + last) / 2;
    std::int64_t start = static_cast<std::int64_t>(middle) - w / 2 - 3;
    if (start < 0)
        start = 0;
    // Near the end the window slides back to finish at the last block: first and last 99 give
    // start 91, which moves to 90. With only 4 blocks the view starts at 0 and is 4 wide.
    if (start + w > total) {
        if (start == 0) {
            w = total;
        } else {
            start = static_cast<std::int64_t>(total) - w;
            if (start < 0) {
                start = 0;
                w = total;  // a cache smaller than a view gets one view over all of it
            }
        }
    }
    std::uint32_t begin = static_cast<std::uint32_t>(start);
    std::uint32_t count = begin + std::uint64_t{w} > last ? w : last - begin + 1;
    return {begin, count};
}

// Each conditional picks the neighbour's link, or at either end of the list the head or tail
// pointer itself, so one assignment covers both cases.
void wnd_man::idle_unlink(wnd_desc* desc)
{
    (desc->idle_prev ? desc->idle_prev->idle_next : idle_head_) = desc->idle_next;
    (desc->idle_next ? desc->idle_next->idle_prev : idle_tail_) = desc->idle_prev;
    desc->idle_next = desc->idle_prev = nullptr;
    --idle_count_;
}

void wnd_man::idle_push_head(wnd_desc* desc)
{
    desc->idle_prev = nullptr;
    desc->idle_next = idle_head_;
    (idle_head_ ? idle_head_->idle_prev : idle_tail_) = desc;
    idle_head_ = desc;
    ++idle_count_;
}

wnd_man::view_ref wnd_man::make_ref(wnd_desc* desc)
{
    // The deleter keeps the manager alive, so a view outliving its store is still released safely.
    return view_ref(desc, [self = shared_from_this()](const view* v) {
        self->release_view(static_cast<wnd_desc*>(const_cast<view*>(v)));
    });
}

wnd_man::view_ref wnd_man::get_view(std::uint32_t first, std::uint32_t last)
{
    std::lock_guard guard(lock_);
    // upper_bound gives the first view starting after first, so stepping back visits every view
    // starting at or before it; the first of these reaching past last covers the request.
    for (auto it = views_.upper_bound(first); it != views_.begin();) {
        --it;
        wnd_desc* desc = it->second.get();
        if (std::uint64_t{desc->first} + desc->count > last) {
            if (desc->refs == 0)
                idle_unlink(desc);
            ++desc->refs;
            return make_ref(desc);
        }
    }
    if (!map_)
        return nullptr;
    auto desc = std::make_unique<wnd_desc>();
    auto [start, count] = place_window(first, last);
    desc->first = start;
    desc->count = count;
    desc->refs = 1;
    // map_ runs under lock_; when it fails, desc frees the record and nothing is added.
    map_(*desc);
    if (!desc->base)
        return nullptr;
    wnd_desc* raw = desc.get();
    views_.emplace(start, std::move(desc));
    return make_ref(raw);
}

void wnd_man::unmap_view(wnd_desc* desc)
{
    // Several views can share a start, so the exact record is searched for among them.
    auto [begin, end] = views_.equal_range(desc->first);
    for (auto it = begin; it != end; ++it) {
        if (it->second.get() == desc) {
            if (unmap_)
                unmap_(*desc);
            views_.erase(it);  // frees the record
            return;
        }
    }
}

void wnd_man::release_view(wnd_desc* desc)
{
    std::lock_guard guard(lock_);
    if (--desc->refs == 0) {
        idle_push_head(desc);
        desc->idle_since = tick_();
    }
    // Only idle views are evicted, oldest first; views still referenced stay mapped, so the count
    // can remain above view_limit.
    while (views_.size() > view_limit && idle_tail_) {
        wnd_desc* oldest = idle_tail_;
        idle_unlink(oldest);
        unmap_view(oldest);
    }
}

void wnd_man::sweep()
{
    // Checked without the lock: a call within half the time-out of the last sweep returns at once,
    // and unsigned subtraction keeps this right when the tick wraps.
    if (tick_() - last_sweep_tick_.load(std::memory_order_relaxed) < idle_timeout / 2)
        return;
    std::lock_guard guard(lock_);
    if (!idle_head_)
        return;
    std::uint32_t now = tick_();
    for (wnd_desc* desc = idle_head_; desc;) {
        wnd_desc* next = desc->idle_next;
        if (now - desc->idle_since >= idle_timeout) {
            idle_unlink(desc);
            unmap_view(desc);
        }
        desc = next;
    }
    last_sweep_tick_.store(now, std::memory_order_relaxed);
}
