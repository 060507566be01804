#include "service/cache/geometry.hpp"

#include "service/cache/cache_fs.hpp"
#include "service/cache/geometry_cache_callback.hpp"
#include "service/remote/transfer_op.hpp"

#include <algorithm>
#include <shared_mutex>
#include <thread>

namespace filesys {

namespace {

constexpr auto upload_poll = std::chrono::milliseconds(10);
constexpr auto grow_poll = std::chrono::milliseconds(100);

thread_local icache_grow_handler* thread_grow_handler = nullptr;

// The write path's policy: past MaxCacheSize, wait for the running uploads to free blocks.
class write_grow_handler final : public icache_grow_handler {
public:
    write_grow_handler(uint32_t max_blocks, delayed_modifier& modifier, file* own)
        : max_(max_blocks), modifier_(modifier), own_(own)
    {
    }

    int decide(uint32_t wanted) override
    {
        consulted = true;
        if (wanted <= max_) {
            answer = 1;
            return answer;
        }
        snapshot = modifier_.upload_set();
        // The writer's own queued upload cannot run while the writer waits for it.
        snapshot.erase(own_);
        answer = snapshot.empty() ? 3 : 0;
        return answer;
    }

    bool consulted = false;
    int answer = -1;
    std::set<file*> snapshot;

private:
    uint32_t max_;
    delayed_modifier& modifier_;
    file* own_;
};

} // namespace

scoped_grow_handler::scoped_grow_handler(icache_grow_handler* h) : previous_(thread_grow_handler)
{
    thread_grow_handler = h;
}

scoped_grow_handler::~scoped_grow_handler()
{
    thread_grow_handler = previous_;
}

void cache_fs_callback::on_blocks_missing(void*, uint32_t, const uint16_t*, uint32_t, uint64_t) {}

uint32_t cache_fs_callback::read_range(void* context, void* dest, uint64_t offset, uint32_t length, bool)
{
    auto* f = static_cast<file*>(context);
    if (f == nullptr)
        return 0;
    std::byte* const dests[] = {static_cast<std::byte*>(dest)};
    uint32_t got = 0;
    read_ranges(context, dests, std::span(&offset, 1), std::span(&length, 1), false, std::span(&got, 1));
    return got;
}

void cache_fs_callback::read_ranges(void* context, std::span<std::byte* const> dests, std::span<const uint64_t> offsets,
                                    std::span<const uint32_t> lengths, bool, std::span<uint32_t> got)
{
    auto* f = static_cast<file*>(context);
    if (f == nullptr)
        return;
    // Every range is queued to the file's stream before the first wait: the fetch then serves
    // the whole read in one go.
    std::vector<std::unique_ptr<sync_io::reader_request>> queued(dests.size());
    if (sync_io::stream s = geo_.stream_of(*f)) {
        for (std::size_t i = 0; i < dests.size(); ++i) {
            auto q = std::make_unique<sync_io::reader_request>(offsets[i], lengths[i], reinterpret_cast<char*>(dests[i]));
            if (geo_.reader_->request(s, offsets[i], lengths[i], ~0ull, *q))
                queued[i] = std::move(q);
        }
    }
    for (std::size_t i = 0; i < dests.size(); ++i) {
        if (queued[i]) {
            queued[i]->event.acquire();
            if (queued[i]->result)
                got[i] = lengths[i];
        }
    }
    // What the stream refused or failed is read directly, up to the first short read.
    for (std::size_t i = 0; i < dests.size(); ++i) {
        if (got[i] == lengths[i])
            continue;
        got[i] = read_directly(*f, dests[i], offsets[i], lengths[i]);
        if (got[i] != lengths[i])
            return;
    }
}

// From where the server holds the file until its queued renames are replayed.
uint32_t cache_fs_callback::read_directly(file& f, void* dest, uint64_t offset, uint32_t length)
{
    std::shared_lock moves(geo_.move_lock_);
    std::string path = geo_.server_path(f);
    transfer_op op = geo_.frame(path, op_read, offset, length, length);
    return static_cast<uint32_t>(geo_.layer_->read_to_buffer(path, offset, length, static_cast<char*>(dest)));
}

bool cache_fs_callback::read_blocks(void* context, uint32_t first, const uint16_t* blocks, uint32_t count, uint64_t size)
{
    auto* f = static_cast<file*>(context);
    if (f == nullptr || count == 0)
        return false;
    std::shared_lock moves(geo_.move_lock_);
    std::string path = geo_.server_path(*f);
    const uint64_t span = uint64_t{count} * cache_block_size;
    transfer_op op = geo_.frame(path, op_read, uint64_t{first} * cache_block_size, span, span);
    return geo_.layer_->read_blocks(path, first, blocks, count, size, this);
}

void cache_fs_callback::on_block_data(const char* data, uint32_t length)
{
    geo_.cache_->receive(data, length);
}

bool cache_fs_callback::on_data(const char* data, std::size_t length, bool end)
{
    if (end || length == 0)
        return true;
    const uint32_t room = geo_.cache_->receive_room();
    // A length of 0 would send the store back to its mark.
    if (room > 0)
        geo_.cache_->receive(data, static_cast<uint32_t>(std::min<std::size_t>(length, room)));
    return length <= room;
}

int cache_fs_callback::grow_decision(uint32_t wanted, uint32_t& ceiling)
{
    ceiling = geo_.config_.max_cache_size;
    if (thread_grow_handler != nullptr)
        return thread_grow_handler->decide(wanted);
    return wanted > ceiling ? 2 : 1;
}

uint32_t geometry::read(file* f, uint64_t offset, uint32_t length, void* buffer)
{
    file_state* st;
    {
        parent_lock pg = lock_parent(*f);
        st = &state_of(*f);
    }
    cache_fs::file_ref cached;
    {
        std::lock_guard sl(st->lock);
        if (!bind(*f, *st))
            return 0;
        // Our reference keeps the record alive if a refresh or delete unbinds it meanwhile.
        cached = st->cached;
    }
    return cache_->read(cached, buffer, offset, length, length, nullptr);
}

uint32_t geometry::write(file* f, int64_t offset, uint32_t length, const void* data)
{
    if (offset < 0)
        return 0;
    uint64_t off = static_cast<uint64_t>(offset);
    file_state* st;
    {
        parent_lock pg = lock_parent(*f);
        st = &state_of(*f);
    }
    std::unique_lock sl(st->lock);
    while (st->flags & uploading) {
        sl.unlock();
        std::this_thread::sleep_for(upload_poll);
        sl.lock();
    }
    if (!bind(*f, *st))
        return 0;
    uint64_t size = f->size.load();
    const uint64_t size_before = size;
    if (off > size) {
        if (!cache_->set_size(st->cached, off))
            return 0;
        size = off;
    }
    uint32_t done = 0;
    while (true) {
        write_grow_handler handler(config_.max_cache_size, *modifier_, f);
        {
            scoped_grow_handler scope(&handler);
            done = cache_->write(st->cached, data, off, length);
        }
        if (done >= length)
            break;
        if (!handler.consulted || handler.answer != 0)
            return 0;
        // Wait for an upload to finish and free blocks, without holding the state lock that the
        // modifier needs to finish it.
        sl.unlock();
        std::this_thread::sleep_for(grow_poll);
        while (modifier_->upload_set() == handler.snapshot)
            std::this_thread::sleep_for(grow_poll);
        sl.lock();
        while (st->flags & uploading) {
            sl.unlock();
            std::this_thread::sleep_for(upload_poll);
            sl.lock();
        }
        if (!(st->flags & bound))
            return 0;
    }
    // The new size is in place before the state lock goes: an upload queued by another handle's
    // cleanup right after must send these bytes, since it clears the dirty mark they set.
    uint64_t end = off + length;
    for (uint64_t now = f->size.load(); end > now && !f->size.compare_exchange_weak(now, end);) {
    }
    st->flags = static_cast<uint8_t>((st->flags | dirty) & ~upload_queued);
    touch(*f);
    stream_write(*f, *st, size_before, off, length);
    sl.unlock();
    modifier_->wait_not_full();
    return length;
}

bool geometry::set_size(file* f, uint64_t size)
{
    parent_lock pl;
    std::unique_lock<std::mutex> sl;
    while (true) {
        pl = lock_parent(*f);
        if (f->size.load() == size)
            return true;
        file_state& st = state_of(*f);
        sl = std::unique_lock(st.lock);
        if (!(st.flags & uploading))
            break;
        // The folder is not held while the upload of this file runs.
        sl.unlock();
        pl.guard.unlock();
        std::this_thread::sleep_for(upload_poll);
    }
    file_state& st = *f->state;
    if (!bind(*f, st))
        return false;
    stop_writer_stream(st);
    if (!cache_->set_size(st.cached, size))
        return false;
    f->size.store(size);
    touch(*f);
    pl.guard.unlock();
    st.flags = static_cast<uint8_t>((st.flags | dirty) & ~upload_queued);
    sl.unlock();
    modifier_->wait_not_full();
    return true;
}

} // namespace filesys
