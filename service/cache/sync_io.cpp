#include "service/cache/sync_io.hpp"

#include "platform/tick.hpp"
#include "platform/wait.hpp"

#include <algorithm>
#include <span>
#include <vector>

namespace filesys {

// The running fetch of the calling thread.
struct sync_io::fetch_context {
    fcb* record = nullptr;
    std::list<request_ref> handed; // requests this fetch owns, in stream order
    uint64_t position = 0;             // of the next byte the server sends
    uint64_t end = 0;
    uint64_t budget = 0;               // bytes the handed requests still want
    uint32_t started = 0;              // tick of the fetch's start
    bool first_data = true;            // no byte came yet
    uint32_t rate_from = 0;            // tick the rate's window began, at a byte that came
    uint64_t rate_bytes = 0;           // bytes since then
    bool no_data_yet = true;
    bool ended = false;
    bool exhausted = false;            // gave its session up
};

namespace {

void finish(sync_io::reader_request& q, bool ok)
{
    std::lock_guard g(q.lock);
    if (q.done)
        return;
    q.result = ok;
    q.done = true;
    q.event.release();
}

// A sink for buffered bytes that hands them, from file position at on, to the reader; ok turns
// false on a short copy.
auto to_reader(const sync_io::copier& copy, file_state* owner, sync_io::reader_request& q, uint64_t at, bool& ok)
{
    return [&copy, owner, &q, at, &ok](const char* piece, std::size_t piece_length) mutable {
        const auto len = static_cast<uint32_t>(piece_length);
        ok = ok && copy(owner, q, piece, at, len) == len;
        at += len;
    };
}

// Under request_lock: the buffered bytes before file position at go.
void drop_buffered_before(sync_io::fcb& r, uint64_t at)
{
    if (r.buffered_start >= at)
        return;
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(at - r.buffered_start, r.buffered.size()));
    r.buffered.pop(n, [](const char*, std::size_t) {});
    r.buffered_start += n;
}

} // namespace

thread_local sync_io::fetch_context* sync_io::current_fetch_ = nullptr;

std::optional<byte_range> intersect(byte_range a, byte_range b)
{
    const uint64_t begin = std::max(a.begin, b.begin);
    const uint64_t end = std::min(a.end, b.end);
    if (begin >= end)
        return std::nullopt;
    return byte_range{begin, end};
}

sync_io::sync_io(uint32_t give_up_ms, uint32_t ahead_wait_ms, std::size_t buffer_bytes, uint32_t reader_wait_ms)
    : last_sweep_(platform::tick_count()), detector_(give_up_ms), ahead_wait_ms_(ahead_wait_ms),
      buffer_bytes_(buffer_bytes), reader_wait_ms_(reader_wait_ms)
{
}

sync_io::~sync_io()
{
    if (timer_.joinable()) {
        {
            std::lock_guard g(timer_lock_);
            timer_stop_ = true;
        }
        timer_cv_.notify_all();
        timer_.join();
    }
    // Files normally stopped their streams at cleanup; whatever still runs is stopped here.
    std::vector<stream> left;
    {
        std::lock_guard g(list_lock_);
        left.assign(streams_.begin(), streams_.end());
    }
    for (const stream& s : left)
        stop(*s);
    pool_.stop_all();
}

void sync_io::set_callbacks(range_fetcher fetcher, copier copy)
{
    fetcher_ = std::move(fetcher);
    copy_ = std::move(copy);
}

void sync_io::start(bool with_timer)
{
    if (started_)
        return;
    started_ = true;
    if (!with_timer)
        return;
    timer_ = std::thread([this] {
        std::unique_lock g(timer_lock_);
        while (!timer_cv_.wait_for(g, std::chrono::milliseconds(sweep_period_ms), [this] { return timer_stop_; })) {
            g.unlock();
            sweep();
            g.lock();
        }
    });
}

sync_io::stream sync_io::acquire(file_state* owner)
{
    auto r = std::make_shared<fcb>();
    r->owner = owner;
    r->buffered = byte_ring(buffer_bytes_);
    r->last_activity = platform::tick_count();
    std::lock_guard g(list_lock_);
    streams_.push_back(r);
    r->listed = true;
    return r;
}

void sync_io::init(fcb& r, uint64_t start, uint64_t end)
{
    std::lock_guard rl(r.record_lock);
    r.stream_start = start;
    r.stream_end = end;
}

void sync_io::release(const stream& r)
{
    {
        std::lock_guard rl(r->record_lock);
        r->closed = true;
        r->active = false;
        stop_stream(*r, true);
        r->moved.notify_all();
    }
    std::lock_guard g(list_lock_);
    if (!r->listed)
        return;
    r->listed = false;
    streams_.remove(r);
}

bool sync_io::on_read_sessions_exhausted()
{
    std::lock_guard g(exhaustion_lock_);
    ++exhaustion_count_;
    exhaustion_event_.set();
    return true;
}

bool sync_io::queue(fcb& r, const request_ref& q)
{
    std::lock_guard g(r.request_lock);
    // The fetch may have buffered this request's first bytes after the reader looked (or all of
    // the file, and ended).
    if (!r.buffered.empty()) {
        bool ok = true;
        drain_buffer(r, *q, ok);
        if (!ok || q->start == q->end) {
            finish(*q, ok);
            return true;
        }
        if (!r.buffered.empty())
            return false;
    }
    if (r.stopped)
        return false;
    r.requested += q->end - q->start;
    r.requests.push_back(q);
    r.request_event->set();
    return true;
}

void sync_io::wait_until_caught_up(std::unique_lock<std::mutex>& rl, fcb& r, uint64_t offset)
{
    if (!r.active || !r.detector.established || offset <= r.position || offset - r.position > ahead_window)
        return;
    {
        std::lock_guard g(r.request_lock);
        if (r.worker == nullptr && r.buffered.empty())
            return;
    }
    r.moved.wait_for(rl, std::chrono::milliseconds(ahead_wait_ms_),
                     [&] { return r.position >= offset || !r.active; });
}

uint32_t sync_io::ahead_wait(const fcb& r, uint64_t offset, uint32_t length) const
{
    const uint64_t rate = r.bytes_per_ms;
    const uint64_t start_ms = transfer_start_ms_;
    if (start_ms == 0)
        return ahead_wait_ms_;
    // The read and the restart cost a server read each, and so does every read between the
    // stream's position and this one, which would then arrive behind the restarted stream.
    const uint64_t behind = offset > r.position ? (offset - r.position) / std::max<uint32_t>(length, 1) : 0;
    // A stream in its first moments has no rate yet: waiting as long as going elsewhere would take
    // loses nothing against it, while a busy machine may well hold the first bytes back that long.
    if (rate == 0)
        return static_cast<uint32_t>(std::clamp<uint64_t>((2 + behind) * start_ms, ahead_wait_ms_, max_ahead_wait_ms));
    const uint64_t fetched = r.fetched;
    const uint64_t to_come = offset + length > fetched ? offset + length - fetched : 0;
    const uint64_t by_stream = to_come / rate;
    const uint64_t elsewhere = (2 + behind) * start_ms + length / rate;
    if (by_stream > elsewhere)
        return ahead_wait_ms_;
    return static_cast<uint32_t>(std::clamp<uint64_t>(elsewhere, ahead_wait_ms_, max_ahead_wait_ms));
}

bool sync_io::request(const stream& s, uint64_t offset, uint32_t length, uint64_t limit, const request_ref& qr)
{
    fcb& r = *s;
    reader_request& q = *qr;
    std::unique_lock rl(r.record_lock);
    // A reader that took the stream just before its file let it go: nobody would stop a fetch
    // started now.
    if (r.closed || r.stalled)
        return false;
    // The fetch may have gone by ranges read directly since the last reader came: judged from where
    // the stream stood then, the read that continues them would look like one ahead of it.
    skip_served(r);
    if (serve_ahead(rl, r, offset, length, q))
        return true;
    if (r.closed)
        return false;
    wait_until_caught_up(rl, r, offset);
    if (r.closed)
        return false;
    if (take_buffered(r, offset, length, q))
        return true;
    bool started_here = false;
    for (;;) {
        const uint32_t now = platform::tick_count();
        const auto answer = detector_.classify(r.detector, offset, length, r.position, offset <= limit, now);
        bool running;
        {
            std::lock_guard g(r.request_lock);
            running = r.worker != nullptr;
        }
        if (!running && r.active) {
            // The fetch ended by itself, maybe after buffering this read's bytes since the reader
            // looked: those are served first, then the stream starts again or refuses.
            if (take_buffered(r, offset, length, q))
                return true;
            r.detector.established = false;
            // Only a read where it stopped takes the stream up again: a read elsewhere after a
            // span that ended is not a reader that moved on.
            r.detector.expected = r.position;
            r.active = false;
            continue;
        }
        switch (answer) {
        case sequential_detector::in_stream:
            r.position += length;
            r.moved.notify_all();
            if (queue(r, qr)) {
                // Only now: the buffered bytes this read wants are its own until it is queued.
                skip_served(r);
                r.last_activity = now;
                return true;
            }
            r.detector.established = false;
            continue;
        case sequential_detector::give_up:
            r.active = false;
            stop_stream(r, true);
            r.moved.notify_all();
            return false;
        case sequential_detector::start: {
            // One start per request: a fetch that ends at once must not make the reader spin.
            if (started_here) {
                r.detector.established = false;
                return false;
            }
            started_here = true;
            stop_stream(r, false);
            worker_pool::thread_record* w = pool_.take(true);
            if (w == nullptr) {
                r.detector.established = false;
                return false;
            }
            if (!r.request_event)
                r.request_event = std::make_unique<platform::event>(false, false);
            else
                r.request_event->reset();
            if (!r.fetch_done_event)
                r.fetch_done_event = std::make_unique<platform::event>(true, false);
            else
                r.fetch_done_event->reset();
            {
                std::lock_guard g(r.request_lock);
                r.stopped = false;
                r.requested = 0;
                r.worker = w;
            }
            r.stream_start = offset;
            if (offset + length > r.stream_end)
                r.stream_end = offset + length;
            uint64_t end = r.stream_end;
            if (!r.started_before && offset != 0)
                end = std::min(end, offset + length + first_span_bytes);
            r.started_before = true;
            pool_.dispatch(w, [this, s, start = r.stream_start, end] { fetch_job(s, start, end); });
            r.position = offset + length;
            r.moved.notify_all();
            if (queue(r, qr)) {
                r.active = true;
                r.last_activity = now;
                return true;
            }
            r.detector.established = false;
            continue;
        }
        case sequential_detector::recorded:
            // A read a little ahead that goes directly is one the stream will never see: it moves
            // over its range once the reads before it came, as over one served from the buffer,
            // rather than stand before it while its buffer fills.
            if (r.active && offset > r.position && offset - r.position <= ahead_window) {
                uint64_t& end = r.served_ahead[offset];
                end = std::max(end, offset + length);
            }
            return false;
        }
    }
}

bool sync_io::wait(fcb& r, reader_request& q)
{
    if (q.event.try_acquire_for(std::chrono::milliseconds(reader_wait_ms_)))
        return q.result;
    std::lock_guard g(q.lock);
    if (q.done)
        return q.result;
    q.abandoned = true;
    r.stalled = true;
    return false;
}

void sync_io::stop_stream(fcb& r, bool reset_detector)
{
    platform::event* done = nullptr;
    {
        std::lock_guard g(r.request_lock);
        // What an ended or stopped fetch buffered belongs to no stream any more.
        r.buffered.clear();
        r.served_ahead.clear();
        r.stalled = false;
        if (r.worker == nullptr)
            return;
        r.stopped = true;
        for (const request_ref& q : r.requests)
            finish(*q, false);
        r.requests.clear();
        r.requested = 0;
        r.arrived.notify_all();
        r.request_event->set();
        if (reset_detector)
            r.detector.established = false;
        r.worker = nullptr;
        done = r.fetch_done_event.get();
    }
    // A stopped fetch gives up at its next piece of data, or at the layer's time-out.
    done->wait(platform::infinite);
}

void sync_io::stop(fcb& r)
{
    std::lock_guard rl(r.record_lock);
    r.active = false;
    stop_stream(r, true);
    r.moved.notify_all();
}

void sync_io::fetch_job(const stream& s, uint64_t start, uint64_t end)
{
    fetch_context ctx;
    ctx.record = s.get();
    ctx.position = start;
    ctx.end = end;
    ctx.started = platform::tick_count();
    s->fetched = start;
    current_fetch_ = &ctx;
    fetcher_(s->owner, start, end - start);
    current_fetch_ = nullptr;
    if (!ctx.exhausted) {
        // This fetch's session is free again: one report of a shortage is answered by it.
        std::lock_guard g(exhaustion_lock_);
        if (exhaustion_count_ > 0 && --exhaustion_count_ == 0)
            exhaustion_event_.reset();
    }
    {
        std::lock_guard g(s->request_lock);
        for (const request_ref& q : ctx.handed)
            finish(*q, false);
        for (const request_ref& q : s->requests)
            finish(*q, false);
        s->requests.clear();
        s->requested = 0;
        // The record no longer has a fetch: the next request starts one or is refused, rather
        // than waiting for data that will never come.
        s->stopped = true;
        s->worker = nullptr;
        s->stalled = false;
        s->arrived.notify_all();
        s->fetch_done_event->set();
    }
    s->moved.notify_all();
}

bool sync_io::wait_for_requests(fetch_context& ctx, std::size_t room_wanted, bool holds_session)
{
    fcb& r = *ctx.record;
    const uint32_t waited_from = platform::tick_count();
    for (;;) {
        // Readers' requests first: a fetch that has work keeps its session.
        platform::waitable* objects[] = {r.request_event.get(), &exhaustion_event_};
        const std::span<platform::waitable* const> watched(objects, holds_session ? 2 : 1);
        if (platform::wait_any(watched, platform::infinite) == 1) {
            std::lock_guard g(exhaustion_lock_);
            if (exhaustion_count_ == 0)
                continue;
            exhaustion_count_ = 0;
            exhaustion_event_.reset();
            ctx.exhausted = true;
            std::lock_guard rg(r.request_lock);
            r.stopped = true;
        }
        std::lock_guard g(r.request_lock);
        ctx.handed.splice(ctx.handed.end(), r.requests);
        ctx.budget += r.requested;
        r.requested = 0;
        if (r.stopped) {
            r.worker = nullptr;
            return false;
        }
        if (ctx.budget > 0 || (room_wanted > 0 && r.buffered.room() >= room_wanted)) {
            // The time the fetch waited for its readers is not the server's.
            ctx.rate_from += platform::tick_count() - waited_from;
            return true;
        }
    }
}

uint32_t sync_io::keep_ahead(fetch_context& ctx, const char* data, uint32_t length)
{
    fcb& r = *ctx.record;
    std::lock_guard g(r.request_lock);
    if (!r.requests.empty() || r.stopped)
        return 0;
    // A piece that does not fit waits for a good part of the buffer to be free: topped up a
    // read's worth at a time, the fetch and its readers would wake each other for every read.
    if (r.buffered.room() < length && r.buffered.room() < refill_room())
        return 0;
    if (r.buffered.empty())
        r.buffered_start = ctx.position;
    const auto kept = static_cast<uint32_t>(r.buffered.push(data, length));
    if (kept > 0)
        r.arrived.notify_all();
    return kept;
}

bool sync_io::serve_ahead(std::unique_lock<std::mutex>& rl, fcb& r, uint64_t offset, uint32_t length,
                          reader_request& q)
{
    if (!r.active || !r.detector.established || offset <= r.position || offset - r.position > ahead_window)
        return false;
    bool served = false;
    const uint32_t wait_ms = ahead_wait(r, offset, length);
    rl.unlock();
    {
        std::unique_lock g(r.request_lock);
        const auto covered = [&] {
            return r.buffered_start <= offset && offset + length <= r.buffered_start + r.buffered.size();
        };
        r.arrived.wait_for(g, std::chrono::milliseconds(wait_ms), [&] {
            return covered() || r.worker == nullptr || r.buffered_start > offset || r.buffered.room() < refill_room();
        });
        if (covered()) {
            bool ok = true;
            r.buffered.peek(static_cast<std::size_t>(offset - r.buffered_start), length,
                            to_reader(copy_, r.owner, q, offset, ok));
            finish(q, ok);
            served = true;
        }
    }
    rl.lock();
    if (served) {
        uint64_t& end = r.served_ahead[offset];
        end = std::max(end, offset + length);
        r.last_activity = platform::tick_count();
        skip_served(r);
    }
    return served;
}

void sync_io::skip_served(fcb& r)
{
    bool moved = false;
    // Not past what the fetch has sent: the requests queued next must start where it stands. A
    // range read directly is moved over once the fetch went by it.
    while (!r.served_ahead.empty() && r.served_ahead.begin()->first <= r.position &&
           r.served_ahead.begin()->second <= r.fetched) {
        r.position = std::max(r.position, r.served_ahead.begin()->second);
        r.served_ahead.erase(r.served_ahead.begin());
        moved = true;
    }
    if (!moved)
        return;
    std::lock_guard g(r.request_lock);
    if (r.requests.empty() && r.buffered_start < r.position) {
        drop_buffered_before(r, r.position);
        r.request_event->set();
    }
}

uint32_t sync_io::drain_buffer(fcb& r, reader_request& q, bool& ok)
{
    const bool fetch_waits = r.buffered.room() < refill_room();
    // Bytes the stream moved over (served ahead of their turn) go first.
    if (q.start - r.buffered_start <= r.buffered.size())
        drop_buffered_before(r, q.start);
    if (r.buffered.empty() || r.buffered_start != q.start) {
        if (fetch_waits && r.buffered.room() >= refill_room())
            r.request_event->set();
        return 0;
    }
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(q.end - q.start, r.buffered.size()));
    r.buffered.pop(n, to_reader(copy_, r.owner, q, q.start, ok));
    r.buffered_start += n;
    r.arrived.notify_all();
    q.buffer += n;
    q.start += n;
    // Room for the fetch again.
    if (fetch_waits && r.buffered.room() >= refill_room())
        r.request_event->set();
    return n;
}

bool sync_io::take_buffered(fcb& r, uint64_t& offset, uint32_t& length, reader_request& q)
{
    if (!r.detector.established || offset != r.position)
        return false;
    bool ok = true;
    uint32_t n;
    {
        std::lock_guard g(r.request_lock);
        n = drain_buffer(r, q, ok);
    }
    if (n == 0)
        return false;
    r.position += n;
    skip_served(r);
    r.detector.last_in_stream = platform::tick_count();
    r.last_activity = r.detector.last_in_stream;
    r.moved.notify_all();
    if (!ok || q.start == q.end) {
        finish(q, ok);
        return true;
    }
    offset += n;
    length -= n;
    return false;
}

void sync_io::finish_covered(fetch_context& ctx)
{
    while (!ctx.handed.empty() && ctx.handed.front()->end <= ctx.position) {
        finish(*ctx.handed.front(), true);
        ctx.handed.pop_front();
    }
}

int sync_io::receive(const char* data, uint32_t length)
{
    fetch_context* ctx = current_fetch_;
    if (ctx == nullptr)
        return -1;
    if (length == 0) {
        if (ctx->no_data_yet) {
            ctx->no_data_yet = false;
            return 0;
        }
        // A body that ended where the fetch's range ends is a finished read, not a stopped one.
        ctx->ended = true;
        return ctx->position >= ctx->end ? 0 : -1;
    }
    ctx->no_data_yet = false;
    if (ctx->ended)
        return -1;
    fcb& r = *ctx->record;
    r.stalled = false;
    note_arrival(*ctx, length);
    uint32_t used = 0;
    while (used < length) {
        if (ctx->budget == 0) {
            const uint32_t kept = keep_ahead(*ctx, data + used, length - used);
            if (kept > 0) {
                // Not activity: a stream counts as idle while nobody reads it.
                ctx->position += kept;
                r.fetched = ctx->position;
                used += kept;
                continue;
            }
            if (!wait_for_requests(*ctx, refill_room(), true))
                return -1;
            continue;
        }
        const auto take = static_cast<uint32_t>(std::min<uint64_t>(ctx->budget, length - used));
        const uint64_t from = ctx->position;
        const uint64_t to = from + take;
        uint64_t copied = 0;
        for (const request_ref& q : ctx->handed) {
            const auto part = intersect({from, to}, {q->start, q->end});
            if (!part)
                continue;
            const uint64_t lo = part->begin;
            const auto n = static_cast<uint32_t>(part->end - lo);
            std::lock_guard g(q->lock);
            // The reader of an abandoned request went on without it: its bytes are dropped.
            copied += q->abandoned ? n : copy_(r.owner, *q, data + used + (lo - from), lo, n);
        }
        if (copied != take)
            return -1;
        ctx->position = to;
        r.fetched = to;
        ctx->budget -= take;
        used += take;
        r.last_activity = platform::tick_count();
        finish_covered(*ctx);
    }
    return static_cast<int>(length);
}

void sync_io::note_arrival(fetch_context& ctx, uint32_t length)
{
    const uint32_t now = platform::tick_count();
    if (ctx.first_data) {
        ctx.first_data = false;
        // What a new server read costs before its first byte, smoothed over the fetches.
        const uint32_t took = std::max<uint32_t>(now - ctx.started, 1);
        const uint32_t before = transfer_start_ms_;
        transfer_start_ms_ = before == 0 ? took : (3 * before + took) / 4;
        ctx.rate_from = now;
        return;
    }
    ctx.rate_bytes += length;
    const uint32_t elapsed = now - ctx.rate_from;
    if (elapsed < rate_window_ms)
        return;
    // Smoothed: a pause of the server or of the machine must not make one window count alone.
    const uint64_t sample = ctx.rate_bytes / elapsed;
    const uint64_t before = ctx.record->bytes_per_ms;
    const uint64_t smoothed = before == 0 ? sample : (before + sample) / 2;
    ctx.record->bytes_per_ms = static_cast<uint32_t>(std::clamp<uint64_t>(smoothed, 1, UINT32_MAX));
    ctx.rate_from = now;
    ctx.rate_bytes = 0;
}

uint64_t sync_io::room()
{
    fetch_context* ctx = current_fetch_;
    if (ctx == nullptr || ctx->ended)
        return 0;
    fcb& r = *ctx->record;
    std::lock_guard g(r.request_lock);
    if (r.stopped)
        return 0;
    // Queued requests are handed over before anything is buffered again.
    return ctx->budget + r.requested + (r.requests.empty() ? r.buffered.room() : 0);
}

bool sync_io::wait_for_room()
{
    fetch_context* ctx = current_fetch_;
    if (ctx == nullptr || ctx->ended)
        return false;
    // Nobody waits for the bytes to come: the fetch takes its session again only for a good
    // part of the buffer, not for every read that frees a little.
    return wait_for_requests(*ctx, refill_room(), false);
}

void sync_io::sweep()
{
    pool_.sweep_idle();
    const uint32_t now = platform::tick_count();
    const uint32_t idle_timeout_ms = idle_timeout_;
    if (now - last_sweep_ < idle_timeout_ms / 2)
        return;
    std::vector<stream> idle;
    {
        std::lock_guard g(list_lock_);
        for (const stream& s : streams_) {
            if (idle.size() >= sweep_batch)
                break;
            if (s->active && now - s->last_activity >= idle_timeout_ms)
                idle.push_back(s);
        }
    }
    for (const stream& s : idle) {
        std::lock_guard rl(s->record_lock);
        if (s->active && now - s->last_activity >= idle_timeout_ms) {
            s->active = false;
            stop_stream(*s, true);
            s->moved.notify_all();
        }
    }
    last_sweep_ = now;
}

} // namespace filesys
