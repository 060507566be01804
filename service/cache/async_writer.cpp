#include "service/cache/async_writer.hpp"

#include "service/remote/inetwork_layer.hpp"

#include <algorithm>
#include <system_error>

namespace filesys {

async_writer::async_writer(iasync_writer_cb& cb, uint32_t idle_ms) : cb_(cb), idle_ms_(idle_ms) {}

async_writer::~async_writer()
{
    {
        std::lock_guard wl(worker_lock_);
        for (auto& w : workers_)
            w->mailbox.queue([] { current_->quit = true; });
    }
    for (auto& w : workers_)
        if (w->thread.joinable())
            w->thread.join();
}

bool async_writer::grant_stream(writer_stream& s)
{
    // The worker lock and a stream lock are never held together.
    std::unique_lock wl(worker_lock_);
    writer_worker* granted = nullptr;
    for (auto& w : workers_) {
        if (!w->in_use) {
            granted = w.get();
            break;
        }
    }
    if (granted == nullptr) {
        if (workers_.size() >= max_workers)
            return false;
        workers_.push_back(std::make_unique<writer_worker>());
        writer_worker* w = workers_.back().get();
        try {
            w->thread = std::thread([this, w] { worker_main(*w); });
        } catch (const std::system_error&) {
            workers_.pop_back();
            return false;
        }
        ready_.wait(platform::infinite);
        granted = w;
    }
    granted->in_use = true;
    wl.unlock();
    std::lock_guard sl(s.lock);
    s.worker = granted;
    s.state = nullptr;
    s.status = stream_status::idle;
    s.size = 0;
    s.queued = 0;
    return true;
}

int32_t async_writer::begin_stream(writer_stream& s, const std::string& remote_path, file_state* st, uint64_t size,
                                   std::shared_ptr<::cached_file> cached)
{
    std::lock_guard sl(s.lock);
    if (s.status == stream_status::streaming)
        return stream_status::streaming;
    s.state = st;
    s.remote_path = remote_path;
    s.size = size;
    s.cached = std::move(cached);
    s.read_position = 0;
    s.error_text.clear();
    s.queued = 0;
    s.taken_any = false;
    s.open_ended = false;
    s.ended = false;
    s.upload_waits = false;
    s.sent = 0;
    s.status = stream_status::streaming;
    writer_stream* target = &s;
    s.worker->mailbox.queue([this, target] { on_begin(target); });
    return 0;
}

int32_t async_writer::begin_open_stream(writer_stream& s, const std::string& remote_path, file_state* st,
                                        uint64_t written, std::shared_ptr<::cached_file> cached)
{
    std::lock_guard sl(s.lock);
    if (s.status == stream_status::streaming)
        return stream_status::streaming;
    s.state = st;
    s.remote_path = remote_path;
    s.size = inetwork_layer::open_size;
    s.cached = std::move(cached);
    s.read_position = 0;
    s.error_text.clear();
    s.queued = written;
    s.taken_any = false;
    s.open_ended = true;
    s.lag_limit = max_open_start_lag;
    s.rate_from = {};
    s.rate_base = 0;
    s.ended = false;
    s.upload_waits = false;
    s.sent = 0;
    s.worker->more.reset();
    s.status = stream_status::streaming;
    writer_stream* target = &s;
    // No data messages follow: the upload reads up to the written end as it moves.
    s.worker->mailbox.queue([this, target] {
        on_begin(target);
        run_upload(*current_);
    });
    return 0;
}

int32_t async_writer::finish_stream(writer_stream& s, uint64_t size)
{
    std::unique_lock sl(s.lock);
    if (s.status == stream_status::failed || s.status == stream_status::refused || s.status == stream_status::idle)
        return s.status;
    if (!s.open_ended || s.ended || s.status != stream_status::streaming)
        return s.status;
    if (size != s.queued)
        return refuse_locked(s);
    // The close waits for the rest only when it can go within the close's wait at the upload's
    // rate, or within the start's lag while the rate is not known; otherwise (a slow server) the
    // upload is cut and the file goes up after the close, with its size known.
    if (s.taken_any)
        update_lag_limit(s);
    const uint64_t allowed =
        rate_known(s) ? static_cast<uint64_t>(measured_rate(s) * std::chrono::duration<double>(close_wait_limit).count())
                      : s.lag_limit;
    if (s.queued - s.sent > allowed)
        return refuse_locked(s);
    s.worker->data_taken.reset();
    s.size = size;
    s.ended = true;
    wake_upload_locked(s);
    return 0;
}

uint64_t async_writer::bytes_sent(writer_stream& s)
{
    std::lock_guard sl(s.lock);
    return s.sent;
}

void async_writer::wake_upload_locked(writer_stream& s)
{
    if (!s.upload_waits)
        return;
    s.upload_waits = false;
    s.worker->more.set();
}

int32_t async_writer::feed(writer_stream& s, uint64_t offset, uint32_t length, bool wait)
{
    std::unique_lock sl(s.lock);
    if (s.status == stream_status::failed || s.status == stream_status::refused || s.status == stream_status::idle)
        return s.status;
    if (s.open_ended) {
        // Only the written end moves; the upload reads the bytes from the cache when it gets there.
        // An upload that falls far behind would hold the close for long (a slow server): the
        // writer waits briefly for it. One that does not come back is cut, and the file goes up
        // after its close instead, beside whatever is written next.
        if (s.taken_any)
            update_lag_limit(s);
        if (s.ended || offset != s.queued || (s.queued - s.sent > s.lag_limit && !catch_up_locked(s, sl, length)))
            return refuse_locked(s);
        s.queued += length;
        wake_upload_locked(s);
        return 0;
    }
    if (length < wait_bit && offset == s.queued && offset + length <= s.size) {
        s.queued += length;
        uint32_t chunk = length;
        if (wait) {
            s.worker->data_taken.reset();
            chunk |= wait_bit;
        }
        s.worker->mailbox.queue([this, chunk] { on_data(chunk); });
        return 0;
    }
    return refuse_locked(s);
}

void async_writer::leave(writer_stream& s)
{
    std::lock_guard sl(s.lock);
    if (s.status == stream_status::streaming)
        refuse_locked(s);
}

int32_t async_writer::refuse_locked(writer_stream& s)
{
    // Marked refused first, so neither the chunks still queued nor the upload's end can make it
    // look complete. The upload notices the cancel (or the state, where it waits for the writer)
    // and ends on its own; the writer goes on at once.
    bool running = s.status == stream_status::streaming;
    s.status = stream_status::refused;
    if (running && s.worker->cancel != nullptr)
        s.worker->cancel->set();
    if (running)
        wake_upload_locked(s);
    s.sent_moved.notify_all();
    return stream_status::refused;
}

bool async_writer::catch_up_locked(writer_stream& s, std::unique_lock<std::mutex>& sl, uint64_t length)
{
    const uint64_t sent_before = s.sent;
    const auto caught_up = [&] {
        if (s.status != stream_status::streaming)
            return true;
        if (s.taken_any)
            update_lag_limit(s);
        return s.queued - s.sent <= s.lag_limit;
    };
    if (s.sent_moved.wait_for(sl, write_wait_limit, caught_up))
        return s.status == stream_status::streaming;
    // Not back within the limit (one that shrank as the rate became known is reached over the
    // next writes), but keeping pace: the upload took at least what this write adds.
    return s.status == stream_status::streaming && s.sent - sent_before >= length;
}

bool async_writer::rate_known(const writer_stream& s)
{
    return s.rate_from != std::chrono::steady_clock::time_point{} &&
           std::chrono::steady_clock::now() - s.rate_from >= open_rate_window;
}

double async_writer::measured_rate(const writer_stream& s)
{
    if (!rate_known(s))
        return 0;
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - s.rate_from;
    return static_cast<double>(s.sent - s.rate_base) / spent.count();
}

void async_writer::update_lag_limit(writer_stream& s)
{
    const auto now = std::chrono::steady_clock::now();
    if (s.rate_from == std::chrono::steady_clock::time_point{}) {
        s.rate_from = now;
        s.rate_base = s.sent;
        return;
    }
    const std::chrono::duration<double> spent = now - s.rate_from;
    if (spent < open_rate_window)
        return;
    const double rate = static_cast<double>(s.sent - s.rate_base) / spent.count();
    s.lag_limit = static_cast<uint64_t>(std::clamp(rate * std::chrono::duration<double>(open_lag_time).count(),
                                                   static_cast<double>(min_open_lag),
                                                   static_cast<double>(max_open_start_lag)));
}

int32_t async_writer::stream_state(writer_stream& s)
{
    std::lock_guard sl(s.lock);
    return s.status;
}

std::u16string async_writer::error_text(writer_stream& s)
{
    std::lock_guard sl(s.lock);
    return s.error_text;
}

int32_t async_writer::end_of_data(writer_stream& s)
{
    uint64_t written;
    {
        std::lock_guard sl(s.lock);
        if (s.status != stream_status::streaming)
            return s.status;
        if (!s.open_ended) {
            s.worker->data_taken.reset();
            s.worker->mailbox.queue([this] { on_data(wait_bit); });
            return 0;
        }
        written = s.queued;
    }
    return finish_stream(s, written);
}

bool async_writer::has_taken_data(writer_stream& s)
{
    std::lock_guard sl(s.lock);
    return s.taken_any;
}

void async_writer::close_stream(writer_stream& s)
{
    std::unique_lock sl(s.lock);
    writer_worker* w = s.worker;
    if (w != nullptr) {
        // No longer streaming, so a chunk still queued to the worker starts no upload now.
        if (s.status == stream_status::streaming) {
            s.status = stream_status::failed;
            if (w->cancel != nullptr)
                w->cancel->set();
        }
        stop_locked(s, sl);
        if (w->cancel != nullptr)
            w->cancel->reset();
    }
    s.state = nullptr;
    s.remote_path.clear();
    s.size = 0;
    s.queued = 0;
    s.worker = nullptr;
    s.cached.reset();
    s.open_ended = false;
    s.ended = false;
    s.upload_waits = false;
    s.remove_if_cut = false;
    s.status = stream_status::idle;
    sl.unlock();
    if (w != nullptr) {
        std::lock_guard wl(worker_lock_);
        w->in_use = false;
    }
}

void async_writer::stop_locked(writer_stream& s, std::unique_lock<std::mutex>& sl)
{
    writer_worker& w = *s.worker;
    uint64_t ticket;
    {
        std::lock_guard al(w.ack_lock);
        ticket = ++w.stops_asked;
    }
    w.mailbox.queue([ticket] {
        current_->stop = true;
        current_->stop_ticket = std::max(current_->stop_ticket, ticket);
    });
    // The worker takes the stream lock in its chunk handler and at the end of its upload.
    sl.unlock();
    {
        std::unique_lock al(w.ack_lock);
        w.ack_cv.wait(al, [&] { return w.stops_done >= ticket; });
    }
    sl.lock();
}

bool async_writer::on_write_sessions_exhausted()
{
    exhausted_.set();
    return true;
}

} // namespace filesys
