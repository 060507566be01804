#include "service/cache/geometry.hpp"

#include "service/cache/cache_fs.hpp"
#include "service/cache/geometry_cache_callback.hpp"
#include "service/remote/transfer_op.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <thread>

namespace filesys {

namespace {

constexpr auto upload_poll = std::chrono::milliseconds(10);
constexpr auto grow_poll = std::chrono::milliseconds(100);
// The most a direct read of neighbouring missing ranges reads in one server request.
constexpr uint32_t max_direct_run = 4u << 20;

thread_local icache_grow_handler* thread_grow_handler = nullptr;
// Set while a read fetches a span past its own range: when the stream refuses the span's start,
// the rest goes directly too, since the next range would look like a reader moving on and
// restart the stream for a read that is not sequential.
thread_local bool thread_fetches_span = false;
// Set while a read fetches a span of a file read all over, for the cache to keep.
thread_local bool thread_keeps_span = false;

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
    std::vector<sync_io::request_ref> queued(dests.size());
    sync_io::stream s = geo_.stream_of(*f);
    if (s) {
        for (std::size_t i = 0; i < dests.size(); ++i) {
            auto q = std::make_shared<sync_io::reader_request>(offsets[i], lengths[i], reinterpret_cast<char*>(dests[i]));
            if (geo_.reader_->request(s, offsets[i], lengths[i], ~0ull, q))
                queued[i] = std::move(q);
            else if (i == 0 && thread_fetches_span)
                break;
        }
    }
    // A stalled stream holds a reader for a bounded time only; what it did not deliver by then is
    // read directly below.
    for (std::size_t i = 0; i < dests.size(); ++i) {
        if (queued[i] && geo_.reader_->wait(*s, *queued[i]))
            got[i] = lengths[i];
    }
    // What the stream refused or failed is read directly, up to the first short read; ranges
    // that follow one another on the server go in one request.
    if (file_state* st = f->state) {
        const bool direct = std::any_of(queued.begin(), queued.end(), [](const auto& q) { return q == nullptr; }) ||
                            std::any_of(got.begin(), got.end(), [&](uint32_t n) { return n == 0; });
        st->last_miss_direct.store(direct, std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < dests.size();) {
        if (got[i] == lengths[i]) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        uint64_t run = lengths[i];
        while (end < dests.size() && got[end] != lengths[end] && offsets[end] == offsets[end - 1] + lengths[end - 1] &&
               run + lengths[end] <= max_direct_run) {
            run += lengths[end];
            ++end;
        }
        if (!read_run(*f, dests.subspan(i, end - i), offsets[i], lengths.subspan(i, end - i), got.subspan(i, end - i)))
            return;
        i = end;
    }
}

bool cache_fs_callback::read_run(file& f, std::span<std::byte* const> dests, uint64_t offset,
                                 std::span<const uint32_t> lengths, std::span<uint32_t> got)
{
    if (dests.size() == 1) {
        got[0] = read_directly(f, dests[0], offset, lengths[0]);
        return got[0] == lengths[0];
    }
    uint32_t total = 0;
    for (uint32_t n : lengths)
        total += n;
    auto run = std::make_unique_for_overwrite<char[]>(total);
    const uint32_t arrived = read_directly(f, run.get(), offset, total);
    uint32_t at = 0;
    for (std::size_t k = 0; k < dests.size(); ++k) {
        got[k] = std::min(lengths[k], arrived - std::min(arrived, at));
        std::memcpy(dests[k], run.get() + at, got[k]);
        at += lengths[k];
    }
    return arrived == total;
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
    if (file_state* st = f->state)
        st->last_miss_direct.store(true, std::memory_order_relaxed);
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

bool cache_fs_callback::keeps_fetched(void*)
{
    return thread_keeps_span;
}

int cache_fs_callback::grow_decision(uint32_t wanted, uint32_t& ceiling)
{
    ceiling = geo_.config_.max_cache_size;
    if (thread_grow_handler != nullptr)
        return thread_grow_handler->decide(wanted);
    return wanted > ceiling ? 2 : 1;
}

uint32_t geometry::read(file* f, uint64_t offset, uint32_t length, void* buffer, const cache_view_sink* sink,
                        cache_pinned_read* pinned)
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
    // A read that misses fetches on from its block as far as the file's reads so far suggest; one
    // that the cache serves asks nothing.
    uint32_t fetch = length;
    const bool missed = !cache_->holds(cached, offset, length);
    const bool direct = missed && st->last_miss_direct.load(std::memory_order_relaxed);
    // The cache can keep the whole file without dropping what it holds for others.
    const uint64_t file_blocks = (f->size.load() + cache_block_size - 1) / cache_block_size;
    const bool may_keep = direct && file_blocks <= config_.max_cache_size && cache_->may_keep(file_blocks);
    sequential_detector::span span;
    {
        std::lock_guard g(st->span_lock);
        span = sequential_detector::fetch_span(st->span, offset / cache_block_size, missed, may_keep);
    }
    if (direct && span.keep) {
        // The span around the read goes first, as data to keep; the read then finds its bytes
        // there, or fetches them alone when the span could not be had.
        thread_fetches_span = true;
        thread_keeps_span = true;
        cache_->read(cached, nullptr, span.first * cache_block_size, span.blocks * cache_block_size, 0);
        thread_keeps_span = false;
        thread_fetches_span = false;
        return cache_->read(cached, buffer, offset, length, length, nullptr, sink, pinned);
    }
    if (direct)
        fetch = std::max(length, span.blocks * cache_block_size - static_cast<uint32_t>(offset % cache_block_size));
    thread_fetches_span = fetch > length;
    const uint32_t got = cache_->read(cached, buffer, offset, fetch, length, nullptr, sink, pinned);
    thread_fetches_span = false;
    // The span past the read may reach beyond what the server holds now: the read alone may not.
    if (got == 0 && fetch > length)
        return cache_->read(cached, buffer, offset, length, length, nullptr, sink, pinned);
    return got;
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
    begin_change(*f, *st);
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
    note_unsent(*f, *st, off / cache_block_size, (end + cache_block_size - 1) / cache_block_size);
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
    begin_change(*f, st);
    stop_writer_stream(st);
    if (!cache_->set_size(st.cached, size))
        return false;
    f->size.store(size);
    touch(*f);
    pl.guard.unlock();
    st.flags = static_cast<uint8_t>((st.flags | dirty) & ~upload_queued);
    note_unsent(*f, st);
    sl.unlock();
    modifier_->wait_not_full();
    return true;
}

} // namespace filesys

