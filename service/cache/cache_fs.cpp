#include "service/cache/cache_fs.hpp"

#include "service/cache/cache_fs_internal.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Views only serve large reads in place (fills, writes and small reads go through the file), and
// every page a view touched counts in the service's resident set while it stays mapped.
constexpr std::uint32_t view_limit = 8;
constexpr int map_retry_ms = 5000;

}  // namespace

cache_fs::cache_fs(tick_source tick) : tick_(std::move(tick)) {}

cache_fs::~cache_fs()
{
    close();
    drop_pins();
}

cache_settings cache_fs::get_settings() const
{
    std::lock_guard guard(map_lock_);
    return settings_;
}

void cache_fs::set_settings(const cache_settings& settings)
{
    std::lock_guard guard(map_lock_);
    if (!is_open())
        settings_ = settings;
}

bool cache_fs::open(icache_fs_callback* callback, const std::string& path)
{
    if (is_open())
        close();
    if (!callback || settings_.initial_blocks == 0 || settings_.initial_blocks > cache_max_blocks)
        return false;
    auto views = wnd_man::create(tick_);
    views->view_limit = view_limit;
    views->window_blocks = settings_.view_blocks ? settings_.view_blocks : 1;
    views->set_functions(
        [this](wnd_man::view& v) {
            // Mapping can fail for a moment when address space is short; retry for a while.
            for (int waited = 0; waited <= map_retry_ms; ++waited) {
                v.base = file_.map(std::uint64_t{v.first} * cache_block_size,
                                   std::size_t{v.count} * cache_block_size);
                if (v.base || waited == map_retry_ms)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        },
        [](const wnd_man::view& v) { backing_file::unmap(v.base, std::size_t{v.count} * cache_block_size); });

    std::uint32_t blocks = settings_.initial_blocks;
    views->set_total_blocks(blocks);
    if (!file_.create(path, std::uint64_t{blocks} * cache_block_size))
        return false;
    table_.reset(blocks);
    reserved_.assign(blocks, false);
    reserved_count_ = 0;
    blocks_ = blocks;
    next_id_.store(0);
    path_ = path;
    callback_ = callback;
    ++epoch_;
    {
        std::lock_guard guard(map_lock_);
        views_ = std::move(views);
    }
    store_id_.store(cache_fs_next_store_id(), std::memory_order_release);
    open_.store(true, std::memory_order_release);
    return true;
}

void cache_fs::close()
{
    if (!is_open())
        return;
    open_.store(false, std::memory_order_release);
    store_id_.store(0, std::memory_order_release);
    drop_pins();
    {
        std::lock_guard guard(map_lock_);
        views_.reset();  // views still referenced elsewhere unmap when their last holder lets go
        names_.clear();
        slots_.clear();
    }
    table_.clear();
    file_.remove();
    blocks_ = 0;
    path_.clear();
    callback_ = nullptr;
}

bool cache_fs::usable(const cached_file& file) const
{
    return is_open() && file.store_epoch == epoch_;
}

bool cache_fs::owner_ok(std::uint32_t index, const cached_file& file, std::uint32_t position) const
{
    const block_entry& e = table_[index];
    return e.owner == file.id && e.block_number == position;
}

wnd_man::view_ref cache_fs::get_view(std::uint32_t index)
{
    std::uint32_t block = index - block_table::first_block;
    return views_->get_view(block, block);
}

std::byte* cache_fs::block_address(const wnd_man::view_ref& view, std::uint32_t index) const
{
    return view->base + std::size_t{index - block_table::first_block - view->first} * cache_block_size;
}

std::uint64_t cache_fs::block_offset(std::uint32_t index)
{
    return std::uint64_t{index - block_table::first_block} * cache_block_size;
}

bool cache_fs::store_bytes(std::uint32_t index, std::uint32_t from, const void* data, std::uint32_t length)
{
    return length == 0 || file_.write_at(data, length, block_offset(index) + from);
}

bool cache_fs::load_bytes(std::uint32_t index, std::uint32_t from, void* data, std::uint32_t length) const
{
    return length == 0 || file_.read_at(data, length, block_offset(index) + from);
}

bool cache_fs::zero_block(std::uint32_t index, std::uint32_t from, std::uint32_t to)
{
    static constexpr std::array<std::byte, cache_block_size> zeros{};
    return from >= to || store_bytes(index, from, zeros.data(), to - from);
}

void cache_fs::reach(cached_file& file, std::uint64_t positions)
{
    for (std::uint64_t p = file.blocks.size(); p < positions; ++p)
        file.blocks.push_back(p >= file.holes_from ? cached_file::hole : cached_file::absent);
}

void cache_fs::forget_list(cached_file& file)
{
    file.blocks.clear();
    file.blocks.shrink_to_fit();
    file.holes_from = UINT64_MAX;
}

cache_fs::file_ref cache_fs::open_file(void* context, const std::u16string& name, std::uint64_t size)
{
    // A size the store cannot hold (a server may announce any number) is refused before any list
    // or block is made for it.
    if (!is_open() || blocks_for(size) > cache_max_file_blocks)
        return nullptr;
    std::lock_guard map_guard(map_lock_);
    file_ref file;
    if (auto it = names_.find(name); it != names_.end()) {
        file = it->second;
    } else {
        file = std::make_shared<cached_file>();
        file->name = name;
        file->size = size;
        file->id = next_id_.fetch_add(1) + 1;
        file->store_epoch = epoch_;
        auto free_slot = std::find(slots_.begin(), slots_.end(), nullptr);
        if (free_slot == slots_.end())
            free_slot = slots_.insert(slots_.end(), nullptr);
        *free_slot = file;
        file->slot = static_cast<std::uint32_t>(free_slot - slots_.begin());
        names_.emplace(name, file);
    }
    // Marked open before the map lock goes, so a concurrent close cannot drop it from the map.
    std::lock_guard file_guard(file->lock);
    file->last_fetch_end = -1;
    if (file->size != size) {
        // The file changed: what is cached of it is worthless.
        if (!file->blocks.empty()) {
            store_lock_.lock_shared();
            move_listed_blocks(*file, 0, true);
            store_lock_.unlock_shared();
        }
        forget_list(*file);
        file->size = size;
    }
    file->context = context;
    file->flags |= cached_file::flag_open;
    ++file->open_count;
    return file;
}

void cache_fs::close_file(const file_ref& file)
{
    if (!file || !usable(*file))
        return;
    std::unique_lock file_guard(file->lock);
    if (file->open_count == 0)
        return;
    if (--file->open_count > 0)
        return;
    file->flags &= ~cached_file::flag_open;
    bool holds = std::any_of(file->blocks.begin(), file->blocks.end(), [](std::int32_t v) { return v >= 0; });
    if (holds && !(file->flags & cached_file::flag_detached))
        return;  // stays cached for a later open of the same name and size
    file_guard.unlock();
    std::lock_guard map_guard(map_lock_);
    file_guard.lock();
    if (file->open_count != 0 || !usable(*file))
        return;
    if (!(file->flags & cached_file::flag_detached)) {
        auto it = names_.find(file->name);
        if (it != names_.end() && it->second == file)
            names_.erase(it);
    }
    if (file->slot < slots_.size() && slots_[file->slot] == file)
        slots_[file->slot].reset();
}

// Moves every block the file lists from position `from` on, that still belongs to it, to the victim
// or the recent end of the recycling list. A listed block that now belongs to another file is left
// where it is: it may hold that file's unsaved data. Caller holds the file lock and the store lock.
void cache_fs::move_listed_blocks(cached_file& file, std::size_t from, bool to_victim_end)
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> listed;  // index, position
    for (std::size_t p = from; p < file.blocks.size(); ++p) {
        std::int32_t v = file.blocks[p];
        if (v >= 0 && table_.is_block(v))
            listed.emplace_back(static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(p));
    }
    std::sort(listed.begin(), listed.end());
    for (auto [index, position] : listed) {
        block_entry& e = table_[index];
        e.lock.lock_shared();
        if (owner_ok(index, file, position)) {
            std::lock_guard list_guard(list_lock_);
            if (to_victim_end)
                table_.lru_push_front(index);
            else
                table_.lru_append(index);
        }
        e.lock.unlock_shared();
    }
}

void cache_fs::drop_blocks(const file_ref& file)
{
    if (!file || !usable(*file))
        return;
    std::lock_guard file_guard(file->lock);
    if (file->blocks.empty())
        return;
    store_lock_.lock_shared();
    move_listed_blocks(*file, 0, true);
    store_lock_.unlock_shared();
    forget_list(*file);
}

void cache_fs::release_to_lru(const file_ref& file)
{
    if (!file || !usable(*file))
        return;
    std::lock_guard file_guard(file->lock);
    store_lock_.lock_shared();
    move_listed_blocks(*file, 0, false);
    store_lock_.unlock_shared();
}

void cache_fs::rename(const std::u16string& old_name, const std::u16string& new_name)
{
    if (!is_open() || old_name == new_name)
        return;
    std::lock_guard map_guard(map_lock_);
    file_ref moving;
    if (auto it = names_.find(old_name); it != names_.end()) {
        moving = it->second;
        names_.erase(it);
    }
    if (auto it = names_.find(new_name); it != names_.end()) {
        file_ref replaced = it->second;
        names_.erase(it);
        std::unique_lock file_guard(replaced->lock);
        if (replaced->open_count > 0) {
            // Its blocks stay where they are: kept ones must not be recycled under its users.
            replaced->flags |= cached_file::flag_detached;
        } else {
            // Nobody uses the replaced record: give its blocks back and forget it.
            store_lock_.lock_shared();
            move_listed_blocks(*replaced, 0, true);
            store_lock_.unlock_shared();
            forget_list(*replaced);
            if (replaced->slot < slots_.size() && slots_[replaced->slot] == replaced)
                slots_[replaced->slot].reset();
        }
    }
    if (moving) {
        std::lock_guard file_guard(moving->lock);
        moving->name = new_name;
        names_.emplace(new_name, moving);
    }
}

void cache_fs::detach(const file_ref& file)
{
    if (!file || !is_open())
        return;
    std::lock_guard map_guard(map_lock_);
    std::lock_guard file_guard(file->lock);
    if (auto it = names_.find(file->name); it != names_.end() && it->second == file)
        names_.erase(it);
    file->flags |= cached_file::flag_detached;
}

void cache_fs::abort_fill(const file_ref& file)
{
    if (file)
        file->abort_fill.exchange(1);
}

void cache_fs::sweep_views()
{
    std::shared_ptr<wnd_man> views;
    {
        std::lock_guard guard(map_lock_);
        views = views_;
    }
    if (views)
        views->sweep();
}

std::uint32_t cache_fs::block_count() const
{
    return blocks_;
}

std::uint64_t cache_fs::file_bytes() const
{
    return file_.size();
}

std::vector<std::uint32_t> cache_fs::list_order(std::uint32_t head)
{
    if (!is_open())
        return {};
    std::lock_guard list_guard(list_lock_);
    return table_.list_order(head);
}
