// The writer's worker threads: every message runs on the worker's own thread, in its waits, so its
// context needs no lock. The upload runs inside the data message that starts it, and its wait for
// further chunks runs the messages that arrive meanwhile.

#include "service/cache/async_writer.hpp"

#include "platform/wait.hpp"
#include "service/remote/inetwork_layer.hpp"
#include "service/remote/transfer_observer.hpp"
#include "service/remote/transfer_op.hpp"

#include <algorithm>

namespace filesys {

thread_local async_writer::context* async_writer::current_ = nullptr;

void async_writer::worker_main(writer_worker& w)
{
    context c;
    c.worker = &w;
    current_ = &c;
    w.cancel = &cb_.get_cancel_event();
    w.mailbox = platform::apc_target::current();
    ready_.set();
    while (!c.quit) {
        platform::sleep_ms(platform::infinite, true);
        if (c.stop) {
            c.stop = false;
            c.begun = false;
            c.stream = nullptr;
            c.handed = 0;
            c.read = 0;
            c.chunks.clear();
            {
                std::lock_guard al(w.ack_lock);
                w.stops_done = std::max(w.stops_done, c.stop_ticket);
            }
            w.ack_cv.notify_all();
        }
    }
    current_ = nullptr;
}

void async_writer::on_begin(writer_stream* s)
{
    context& c = *current_;
    c.stream = s;
    c.begun = false;
    c.handed = 0;
    c.read = 0;
    c.chunks.clear();
}

void async_writer::on_data(uint32_t chunk)
{
    context& c = *current_;
    writer_stream* s = c.stream;
    if (s != nullptr) {
        std::unique_lock sl(s->lock);
        if (s->status == stream_status::streaming) {
            c.chunks.push_back(chunk);
            if (c.begun)
                return;
            sl.unlock();
            run_upload(c);
            return;
        }
    }
    // Nothing will take the range: its writer must not wait.
    if (chunk & wait_bit)
        c.worker->data_taken.set();
}

void async_writer::run_upload(context& c)
{
    c.begun = true;
    writer_stream& s = *c.stream;
    std::string path;
    uint64_t size;
    bool open;
    {
        std::lock_guard sl(s.lock);
        // Closed before its upload began.
        if (s.status != stream_status::streaming)
            return;
        path = s.remote_path;
        open = s.open_ended;
        // An open stream's writer may have ended it already; the upload still reads to its end.
        size = open ? inetwork_layer::open_size : s.size;
    }
    uint64_t done = cb_.upload(s, path, size, this);
    bool remove = false;
    {
        std::lock_guard sl(s.lock);
        // An open stream is whole only when its writer ended it and every byte went.
        if (open)
            size = s.ended ? s.size : inetwork_layer::open_size;
        // A stream refused meanwhile stays refused: its file changed after the bytes it sent.
        if (s.status == stream_status::streaming) {
            if (done == size) {
                s.error_text.clear();
                s.status = stream_status::completed;
            } else {
                s.error_text = cb_.get_text();
                s.status = stream_status::failed;
            }
        }
        remove = s.status != stream_status::completed && s.remove_if_cut;
        s.sent_moved.notify_all();
    }
    // Before the stop is acknowledged, so the whole upload after cleanup never meets it.
    if (remove)
        cb_.remove_partial(path);
    bool waiting = std::any_of(c.chunks.begin(), c.chunks.end(), [](uint32_t v) { return (v & wait_bit) != 0; });
    c.chunks.clear();
    // An open stream's writer waits for the upload's end once it finished the file.
    if (waiting || open)
        c.worker->data_taken.set();
}

std::size_t async_writer::wait_for_writer(writer_stream& s, std::initializer_list<platform::waitable*> objects)
{
    // A wait that lasts is shown while it lasts: an upload that follows its writer is not stuck, it
    // waits. The short waits of an upload that keeps up with its writer are not announced.
    const uint32_t quiet = std::min<uint32_t>(idle_ms_, waiting_shown_after_ms);
    std::size_t r = platform::wait_any(objects, quiet, true);
    if (r != platform::wait_timeout || quiet == idle_ms_ || s.op == nullptr)
        return r;
    s.op->set_waiting(true);
    current_gui_man().update_transfer(*s.op);
    r = platform::wait_any(objects, idle_ms_ - quiet, true);
    s.op->set_waiting(false);
    current_gui_man().update_transfer(*s.op);
    return r;
}

std::int64_t async_writer::read_some(char* buffer, std::size_t length, bool restart)
{
    context* c = current_;
    if (c == nullptr || c->stream == nullptr || length == 0)
        return -1;
    writer_stream& s = *c->stream;
    if (restart && c->read > 0) {
        c->read = 0;
        cb_.read_chunk(s, nullptr, 0);
    }
    for (;;) {
        uint64_t written;
        uint64_t size;
        bool ended;
        {
            std::lock_guard sl(s.lock);
            // Left by its writer: the upload ends here, and the file goes up after cleanup.
            if (s.status != stream_status::streaming) {
                s.upload_waits = false;
                return -1;
            }
            written = s.queued;
            size = s.size;
            ended = s.ended;
            s.upload_waits = written == c->read && !ended;
        }
        // The file's size so far is what the window measures the upload against.
        if (s.op)
            s.op->grow_total(ended ? std::max(written, size) : written);
        if (written > c->read) {
            auto n = static_cast<uint32_t>(std::min<uint64_t>({length, written - c->read, UINT32_MAX}));
            if (cb_.read_chunk(s, buffer, n) != n)
                return -1;
            c->read += n;
            std::lock_guard sl(s.lock);
            s.taken_any = true;
            s.sent = c->read;
            s.sent_moved.notify_all();
            return n;
        }
        if (ended)
            return 0;
        if (c->stop || c->quit)
            return -1;
        std::size_t r = wait_for_writer(s, {&exhausted_, &c->worker->more, c->worker->cancel});
        if (r == 0 || r == 2 || r == platform::wait_timeout) {
            // Another transfer needs the session, or the file is not written on: give it back.
            c->stop = true;
            std::lock_guard sl(s.lock);
            s.upload_waits = false;
            return -1;
        }
    }
}

bool async_writer::read_next(char* buffer, std::size_t length, bool restart)
{
    context* c = current_;
    if (c == nullptr || c->stream == nullptr)
        return false;
    writer_stream& s = *c->stream;
    const uint64_t size = s.size;
    char* out = buffer;
    std::size_t want = length;
    if (restart && c->read > 0) {
        c->handed = 0;
        cb_.read_chunk(s, nullptr, 0);
    }
    // After a restart, what the chunks already gave comes again from the cache.
    while (want > 0 && c->handed < c->read) {
        auto n = static_cast<uint32_t>(std::min<uint64_t>(want, c->read - c->handed));
        if (cb_.read_chunk(s, out, n) != n)
            return false;
        out += n;
        want -= n;
        c->handed += n;
    }
    while (want > 0) {
        if (c->handed >= size)
            return false;
        if (c->chunks.empty()) {
            if (c->stop || c->quit)
                return false;
            {
                // Left by its writer: the upload ends here, and the file goes up after cleanup.
                std::lock_guard sl(s.lock);
                if (s.status != stream_status::streaming)
                    return false;
            }
            std::size_t r = wait_for_writer(s, {&exhausted_, c->worker->cancel});
            if (r == 0 || r == 1 || r == platform::wait_timeout) {
                // Another transfer needs the session, or the writer went quiet: give it back.
                c->stop = true;
                return false;
            }
            continue;
        }
        uint32_t& head = c->chunks.front();
        uint32_t left = head & ~wait_bit;
        const bool waits = (head & wait_bit) != 0;
        if (left == 0) {
            c->chunks.pop_front();
            if (waits)
                c->worker->data_taken.set();
            continue;
        }
        auto n = static_cast<uint32_t>(std::min<uint64_t>(want, left));
        if (cb_.read_chunk(s, out, n) != n)
            return false;
        if (c->read == 0) {
            std::lock_guard sl(s.lock);
            s.taken_any = true;
        }
        out += n;
        want -= n;
        c->handed += n;
        c->read += n;
        left -= n;
        if (left != 0) {
            head = (head & wait_bit) | left;
        } else if (waits && c->handed >= size) {
            // The last range's writer returns only when the upload has ended.
            head = wait_bit;
        } else {
            c->chunks.pop_front();
            if (waits)
                c->worker->data_taken.set();
        }
    }
    return true;
}

} // namespace filesys
