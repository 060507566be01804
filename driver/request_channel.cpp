#include "driver/request_channel.hpp"

#include "driver/peer_pipes.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <thread>


namespace qmfs {

namespace {

// How often a sender waiting for the pipe looks at its call's interrupt.
constexpr auto send_tick = std::chrono::milliseconds(20);

// At most this many replies are read by one look of read_idle.
constexpr int idle_reads = 1024;

// The caller reading the pipe: a reply it completes itself needs no wake-up.
thread_local const void* reading_here = nullptr;

void set_request_id(drv::byte_vector& msg, std::uint32_t id)
{
    for (int i = 0; i < 4; ++i)
        msg[8 + i] = static_cast<std::uint8_t>(id >> (8 * i));
}

} // namespace

request_channel::request_channel() : reader_wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!reader_wake_)
        throw std::system_error(errno, std::generic_category(), "request_channel");
}

std::uint32_t request_channel::next_id_locked()
{
    std::uint32_t id;
    do {
        id = next_id_++;
    } while (id == 0 || waiting_.contains(id) || abandoned_.contains(id));
    return id;
}

// A service that stops reading lets its pipe fill up. A request of a bounded call then waits for
// room no longer than the call may wait, looking at its interrupt every tick; one not sent yet
// applies nothing when it is given up.
bool request_channel::send(platform::message_pipe& pipe, const drv::byte_vector& msg, drv::byte_span body,
                           call_bounds* bounds)
{
    const drv::byte_span parts[] = {msg, body};
    const auto message = std::span(parts, body.empty() ? 1 : 2);
    const auto since = call_bounds::clock::now();
    if (!take_send_turn(bounds, since))
        return false;
    struct turn_end {
        request_channel& channel;
        ~turn_end() { channel.end_send_turn(); }
    } end{*this};
    if (bounds == nullptr)
        return pipe.write(message).status == platform::pipe_status::ok;
    for (;;) {
        const auto r = pipe.write_now(message);
        if (r.status != platform::pipe_status::would_block)
            return r.status == platform::pipe_status::ok;
        if (unsendable(*bounds, since))
            return false;
        // Room for some message is not yet room for this one.
        if (pipe.wait_writable(static_cast<int>(send_tick.count())))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool request_channel::unsendable(call_bounds& bounds, call_bounds::clock::time_point since)
{
    return bounds.give_up(true, since) || call_bounds::clock::now() >= bounds.deadline();
}

bool request_channel::take_send_turn(call_bounds* bounds, call_bounds::clock::time_point since)
{
    std::unique_lock lock(send_mu_);
    while (sending_) {
        if (bounds == nullptr)
            send_cv_.wait(lock);
        else if (unsendable(*bounds, since))
            return false;
        else
            send_cv_.wait_for(lock, send_tick);
    }
    sending_ = true;
    return true;
}

void request_channel::end_send_turn()
{
    {
        std::lock_guard lock(send_mu_);
        sending_ = false;
    }
    send_cv_.notify_all();
}

void request_channel::set_answer_bound(std::chrono::milliseconds bound)
{
    std::lock_guard lock(mu_);
    answer_bound_ = bound;
}

std::chrono::milliseconds request_channel::answer_bound() const
{
    std::lock_guard lock(mu_);
    return answer_bound_;
}

void request_channel::set_later(std::function<void(std::function<void()>)> later)
{
    std::lock_guard lock(mu_);
    later_ = std::move(later);
}

channel_reply request_channel::call(drv::byte_vector request)
{
    return call(std::move(request), {});
}

channel_reply request_channel::call(drv::byte_vector head, drv::byte_span body)
{
    waiter w;
    w.bytes_left = SIZE_MAX;
    auto replies = wait_for_replies(head, body, w);
    if (replies.empty())
        return {};
    return std::move(replies.front());
}

std::vector<channel_reply> request_channel::call_series(drv::byte_vector request,
                                                        const std::function<bool(drv::byte_span)>& continues,
                                                        std::size_t max_bytes)
{
    waiter w;
    w.continues = &continues;
    w.bytes_left = max_bytes;
    return wait_for_replies(request, {}, w);
}

channel_reply request_channel::give_back(drv::byte_vector request)
{
    waiter w;
    w.bytes_left = SIZE_MAX;
    auto replies = wait_for_replies(request, {}, w, true);
    if (replies.empty())
        return {};
    return std::move(replies.front());
}

void request_channel::wake(const call_bounds& bounds)
{
    std::lock_guard lock(mu_);
    for (auto& [id, w] : waiting_)
        if (w->bounds == &bounds) {
            w->woken.notify_one();
            if (reader_ == w)
                wake_reader_locked();
        }
}

void request_channel::wake_reader_locked()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(reader_wake_.get(), &one, sizeof one);
}

request_channel::read_result request_channel::read_pipe(platform::message_pipe& pipe,
                                                       call_bounds::clock::time_point deadline)
{
    pollfd fds[] = {{pipe.fd(), POLLIN, 0}, {reader_wake_.get(), POLLIN, 0}};
    const auto wait = std::max(std::chrono::nanoseconds(0), deadline - call_bounds::clock::now());
    const timespec left{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    if (::ppoll(fds, 2, &left, nullptr) <= 0)
        return read_result::nothing;
    if (fds[1].revents) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(reader_wake_.get(), &count, sizeof count);
    }
    // A reader that comes back past its deadline (a busy machine) leaves what came meanwhile: its
    // caller's reply is late by then, and goes where late replies go.
    if (!fds[0].revents || call_bounds::clock::now() >= deadline)
        return read_result::nothing;
    auto message = read_message(pipe);
    if (!message)
        return read_result::ended;
    std::shared_ptr<platform::unique_fd> fd;
    if (platform::unique_fd got = pipe.received_fd(); got)
        fd = std::make_shared<platform::unique_fd>(std::move(got));
    complete_call(std::move(*message), std::move(fd));
    return read_result::message;
}

void request_channel::complete_call(message_bytes message, std::shared_ptr<platform::unique_fd> fd)
{
    const auto call = drv::decode_ctl_call(message);
    if (!call || call->code != drv::CTL_REPLY)
        return;
    const auto offset = static_cast<std::size_t>(call->input.data() - message.data());
    const std::size_t length = call->input.size();
    complete(std::move(message), offset, length, std::move(fd));
}

void request_channel::stop_reading_locked(std::shared_ptr<platform::message_pipe>& pipe, read_result r)
{
    reader_ = nullptr;
    reading_here = nullptr;
    if (r == read_result::ended && pipe == pipe_) {
        // The service's end: nothing more comes for anybody waiting on this pipe.
        for (auto& [id, w] : waiting_) {
            w->done = true;
            w->failed = true;
            w->woken.notify_one();
        }
        waiting_.clear();
        return;
    }
    hand_reading_on_locked();
}

// Somebody else still waiting reads on (with a single caller at a time nobody is woken).
void request_channel::hand_reading_on_locked()
{
    for (auto& [id, w] : waiting_)
        if (!w->done) {
            w->woken.notify_one();
            return;
        }
}

void request_channel::read_idle()
{
    std::shared_ptr<platform::message_pipe> pipe;
    {
        std::lock_guard lock(mu_);
        if (reader_ != nullptr || !pipe_)
            return;
        reader_ = &idle_reader_;
        reading_here = &idle_reader_;
        pipe = pipe_;
    }
    // Only what is there now.
    const auto idle_until = call_bounds::clock::now() + std::chrono::milliseconds(1);
    read_result r = read_result::message;
    for (int i = 0; i < idle_reads && r == read_result::message; ++i)
        r = read_pipe(*pipe, idle_until);
    std::lock_guard lock(mu_);
    stop_reading_locked(pipe, r);
}

std::vector<channel_reply> request_channel::wait_for_replies(drv::byte_vector& request, drv::byte_span body,
                                                             waiter& w, bool give_back)
{
    const auto h = drv::decode_request_header(request);
    if (!h)
        return {};
    call_bounds* bounds = call_bounds::current();
    if (bounds != nullptr && bounds->spent()) {
        // Nothing more of this call is waited for; what gives a handle back still goes.
        if (give_back)
            post_later(std::move(request));
        return {};
    }
    std::shared_ptr<platform::message_pipe> pipe;
    std::uint32_t id;
    call_bounds::clock::time_point deadline;
    {
        std::lock_guard lock(mu_);
        if (!pipe_)
            return {};
        pipe = pipe_;
        id = next_id_locked();
        w.bounds = bounds;
        waiting_[id] = &w;
        deadline = bounds != nullptr ? bounds->deadline() : call_bounds::clock::now() + answer_bound_;
    }
    set_request_id(request, id);
    const bool sent = send(*pipe, request, body, bounds);
    const auto sent_at = call_bounds::clock::now();
    const bool applies_nothing = applies_nothing_when_given_up(request);
    std::unique_lock lock(mu_);
    if (!sent) {
        waiting_.erase(id);
        lock.unlock();
        if (give_back)
            post_later(std::move(request));
        return {};
    }
    // An interrupt wakes the wait to look at the caller's signals, and so does every look due
    // while the call stays interrupted.
    bool seen_interrupt = false;
    while (!w.done && call_bounds::clock::now() < deadline) {
        if (bounds != nullptr && bounds->interrupted()) {
            seen_interrupt = true;
            lock.unlock();
            const bool stop = bounds->give_up(applies_nothing, sent_at);
            lock.lock();
            if (stop)
                break;
        }
        const auto until = bounds != nullptr ? std::min(deadline, bounds->next_look(applies_nothing, sent_at)) : deadline;
        if (reader_ == nullptr) {
            // Nobody reads the pipe: this caller does, until something comes or its wait ends.
            reader_ = &w;
            reading_here = &w;
            lock.unlock();
            const read_result r = read_pipe(*pipe, until);
            lock.lock();
            stop_reading_locked(pipe, r);
            continue;
        }
        w.woken.wait_until(lock, until, [&] {
            return w.done || reader_ == nullptr || (bounds != nullptr && bounds->interrupted() != seen_interrupt);
        });
    }
    if (!w.done)
        waiting_.erase(id);
    // A caller woken to read that leaves instead passes the pipe on.
    if (reader_ == nullptr)
        hand_reading_on_locked();
    if (!w.done) {
        abandon_locked(id, request, *h);
        std::fprintf(stderr, "qmfs: request %u (kind %u, drive %u) abandoned: %s\n", id,
                     static_cast<unsigned>(h->kind), h->drive_index,
                     bounds != nullptr && bounds->ended() ? "the caller was interrupted" : "no answer by its deadline");
        return {};
    }
    if (w.failed)
        return {};
    return std::move(w.replies);
}

// Given up, these leave the file as it was: a read, a listing, the volume's figures, and an open
// that neither makes nor empties its file (its late handle is given back).
bool request_channel::applies_nothing_when_given_up(drv::byte_span request)
{
    const auto h = drv::decode_request_header(request);
    if (!h)
        return false;
    switch (h->kind) {
    case drv::request_kind::read:
    case drv::request_kind::query:
    case drv::request_kind::volume_info:
        return true;
    case drv::request_kind::create: {
        const auto q = drv::decode_create_request(request);
        return q && q->disp == drv::disposition::open;
    }
    default:
        return false;
    }
}

void request_channel::abandon_locked(std::uint32_t id, drv::byte_span request, const drv::request_header& h)
{
    abandoned_call call{abandoned_call::kind_t::open, h.drive_index, h.generation, epoch_};
    if (h.kind == drv::request_kind::read) {
        const auto read = drv::decode_read_request(request);
        if (!read || !read->mapped)
            return;
        call.kind = abandoned_call::kind_t::mapped_read;
    } else if (h.kind != drv::request_kind::create) {
        return;
    }
    if (abandoned_order_.size() == max_abandoned) {
        abandoned_.erase(abandoned_order_.front());
        abandoned_order_.pop_front();
    }
    abandoned_[id] = call;
    abandoned_order_.push_back(id);
}

// A mapped read went ahead after all: the blocks it pinned go back now, not when the service's
// bound passes, so a write to them does not wait that long. A reply with the data pinned nothing.
void request_channel::release_late(std::uint32_t id, const abandoned_call& read, drv::byte_span reply)
{
    const auto m = drv::decode_mapped_read_reply(reply);
    if (!m)
        return;
    auto release = drv::encode(drv::release_request{{drv::request_kind::release, read.drive_index, 0, 0, read.generation}, {m->pin}});
    std::fprintf(stderr, "qmfs: late answer to request %u: the mapped read's blocks released\n", id);
    run_later([this, epoch = read.epoch, release = std::move(release)] { post_to(epoch, release); });
}

// The open went ahead after all: its handle gets the cleanup and close the caller would have sent
// (with the write side when the open made or emptied a file, so that file reaches the server).
void request_channel::give_back_late(std::uint32_t id, const abandoned_call& open, drv::byte_span reply)
{
    const auto r = drv::decode_create_reply(reply);
    if (!r || r->status != drv::open_status::done || r->handle == 0)
        return;
    const bool wrote = !r->is_folder && r->information >= static_cast<std::uint32_t>(drv::open_information::created);
    auto cleanup = drv::encode(drv::cleanup_request{{drv::request_kind::cleanup, open.drive_index, 0, r->handle, open.generation},
                                                    static_cast<std::uint8_t>(wrote), 1});
    auto close = drv::encode_header_only({drv::request_kind::close, open.drive_index, 0, r->handle, open.generation});
    std::fprintf(stderr, "qmfs: late answer to request %u: handle %u given back\n", id, r->handle);
    run_later([this, epoch = open.epoch, cleanup = std::move(cleanup), close = std::move(close)] {
        if (post_to(epoch, cleanup))
            post_to(epoch, close);
    });
}

void request_channel::post_later(drv::byte_vector request)
{
    run_later([this, epoch = epoch(), request = std::move(request)] { post_to(epoch, request); });
}

void request_channel::run_later(std::function<void()> job)
{
    std::function<void(std::function<void()>)> later;
    {
        std::lock_guard lock(mu_);
        later = later_;
    }
    if (later)
        later(std::move(job));
    else
        job();
}

bool request_channel::post_locked(std::unique_lock<std::mutex>& lock, drv::byte_vector& request)
{
    if (!pipe_)
        return false;
    std::shared_ptr<platform::message_pipe> pipe = pipe_;
    set_request_id(request, next_id_locked());
    lock.unlock();
    return send(*pipe, request);
}

bool request_channel::post(drv::byte_vector request, int wait_ms)
{
    if (request.size() < drv::request_header_size)
        return false;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return pipe_ != nullptr; });
    return post_locked(lock, request);
}

std::uint64_t request_channel::epoch() const
{
    std::lock_guard lock(mu_);
    return epoch_;
}

bool request_channel::post_to(std::uint64_t epoch, drv::byte_vector request)
{
    if (request.size() < drv::request_header_size)
        return false;
    std::unique_lock lock(mu_);
    if (epoch != epoch_)
        return false;
    return post_locked(lock, request);
}

void request_channel::complete(message_bytes message, std::size_t offset, std::size_t length,
                               std::shared_ptr<platform::unique_fd> fd)
{
    if (offset > message.size() || length > message.size() - offset)
        return;
    const drv::byte_span reply = drv::byte_span(message).subspan(offset, length);
    auto h = drv::decode_reply_header(reply);
    if (!h)
        return;
    std::unique_lock lock(mu_);
    auto it = waiting_.find(h->request_id);
    if (it == waiting_.end()) {
        auto a = abandoned_.find(h->request_id);
        if (a == abandoned_.end())
            return;
        const abandoned_call call = a->second;
        abandoned_.erase(a);
        std::erase(abandoned_order_, h->request_id);
        lock.unlock();
        if (call.kind == abandoned_call::kind_t::mapped_read)
            release_late(h->request_id, call, reply);
        else
            give_back_late(h->request_id, call, reply);
        return;
    }
    waiter& w = *it->second;
    const bool more = w.continues != nullptr && (*w.continues)(reply);
    if (length > w.bytes_left) {
        w.failed = true;
    } else {
        w.bytes_left -= length;
        w.replies.emplace_back(std::move(message), offset, length, std::move(fd));
        if (more)
            return;
    }
    waiting_.erase(it);
    w.done = true;
    w.woken.notify_one();
    // A caller waiting in the pipe's poll whose reply came another way (the device) stops reading.
    if (reader_ == &w && reading_here != &w)
        wake_reader_locked();
}

void request_channel::attach(std::shared_ptr<platform::message_pipe> pipe)
{
    std::lock_guard lock(mu_);
    pipe_ = std::move(pipe);
    if (pipe_)
        pipe_->take_descriptors(true);  // a mapped read's reply brings the cache file
    ++epoch_;
    cv_.notify_all();
}

void request_channel::detach()
{
    std::lock_guard lock(mu_);
    if (pipe_) {
        // Wakes a sender blocked on a full pipe; the descriptor closes with its last user.
        ::shutdown(pipe_->fd(), SHUT_RDWR);
        pipe_.reset();
    }
    for (auto& [id, w] : waiting_) {
        w->done = true;
        w->failed = true;
        w->woken.notify_one();
    }
    waiting_.clear();
    if (reader_ != nullptr)
        wake_reader_locked();
    // The service's handles went with it.
    abandoned_.clear();
    abandoned_order_.clear();
    cv_.notify_all();
}

bool request_channel::connected() const
{
    std::lock_guard lock(mu_);
    return pipe_ != nullptr;
}

} // namespace qmfs
