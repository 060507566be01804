#pragma once

#include "platform/tick.hpp"
#include "service/ground/periodic_timer.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

// Owns the mapped views of one cache file: windows of consecutive blocks mapped on demand, handed out
// as shared references, kept on an idle list when released, unmapped when too many are mapped or when
// they stay idle past the time-out (sweep).
class wnd_man : public std::enable_shared_from_this<wnd_man> {
public:
    struct view {
        std::uint32_t first = 0;  // first cache block in the view
        std::uint32_t count = 0;  // blocks in the view
        std::byte* base = nullptr;
    };
    using view_ref = std::shared_ptr<const view>;
    // Maps v.count blocks from block v.first and sets v.base; leaves it null on failure.
    using map_function = std::function<void(view& v)>;
    using unmap_function = std::function<void(const view& v)>;
    using tick_source = std::function<std::uint32_t()>;

    // Also starts the sweep timer on the service thread (none in a process without one).
    static std::shared_ptr<wnd_man> create(tick_source tick = platform::tick_count);
    ~wnd_man();
    wnd_man(const wnd_man&) = delete;
    wnd_man& operator=(const wnd_man&) = delete;

    void set_functions(map_function map, unmap_function unmap);
    // Finds or maps a view covering blocks first..last; null when the mapping fails.
    view_ref get_view(std::uint32_t first, std::uint32_t last);
    void set_total_blocks(std::uint32_t blocks);
    void sweep();

    // Where a new view covering first..last starts and how many blocks it spans.
    std::pair<std::uint32_t, std::uint32_t> place_window(std::uint32_t first, std::uint32_t last) const;

    std::uint32_t view_limit = 20;
    std::uint32_t idle_timeout = 2000;
    std::uint32_t window_blocks = 10;

    std::size_t mapped_views() const;
    std::size_t idle_views() const;

private:
    struct wnd_desc : view {
        wnd_desc* idle_next = nullptr;
        wnd_desc* idle_prev = nullptr;
        std::int32_t refs = 0;
        std::uint32_t idle_since = 0;
    };

    explicit wnd_man(tick_source tick);
    void release_view(wnd_desc* desc);
    void unmap_view(wnd_desc* desc);
    void idle_unlink(wnd_desc* desc);
    void idle_push_head(wnd_desc* desc);
    view_ref make_ref(wnd_desc* desc);

    tick_source tick_;
    map_function map_;
    unmap_function unmap_;
    // Keyed by first block; several views may share a start after the cache grows.
    std::multimap<std::uint32_t, std::unique_ptr<wnd_desc>> views_;
    wnd_desc* idle_head_ = nullptr;
    wnd_desc* idle_tail_ = nullptr;
    std::int32_t idle_count_ = 0;
    std::uint32_t total_blocks_ = 0;
    mutable std::mutex lock_;
    std::atomic<std::uint32_t> last_sweep_tick_;
    std::unique_ptr<periodic_timer> sweep_timer_;  // every 2000 ms on a drive-manager worker
};
