#include "driver/request_channel.hpp"

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>


namespace qmfs {

namespace {

void set_request_id(drv::byte_vector& msg, std::uint32_t id)
{
    for (int i = 0; i < 4; ++i)
        msg[8 + i] = static_cast<std::uint8_t>(id >> (8 * i));
}

} // namespace

std::uint32_t request_channel::next_id_locked()
{
    std::uint32_t id;
    do {
        id = next_id_++;
    } while (id == 0 || waiting_.contains(id));
    return id;
}

bool request_channel::send(platform::message_pipe& pipe, const drv::byte_vector& msg, drv::byte_span body)
{
    const drv::byte_span parts[] = {msg, body};
    std::lock_guard lock(send_mu_);
    return pipe.write(std::span(parts, body.empty() ? 1 : 2)).status == platform::pipe_status::ok;
}

void request_channel::set_answer_bound(std::chrono::milliseconds bound)
{
    std::lock_guard lock(mu_);
    answer_bound_ = bound;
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

std::vector<channel_reply> request_channel::wait_for_replies(drv::byte_vector& request, drv::byte_span body,
                                                             waiter& w)
{
    if (request.size() < drv::request_header_size)
        return {};
    std::shared_ptr<platform::message_pipe> pipe;
    std::uint32_t id;
    std::chrono::milliseconds bound;
    {
        std::lock_guard lock(mu_);
        if (!pipe_)
            return {};
        pipe = pipe_;
        id = next_id_locked();
        waiting_[id] = &w;
        bound = answer_bound_;
    }
    set_request_id(request, id);
    const bool sent = send(*pipe, request, body);
    std::unique_lock lock(mu_);
    if (!sent) {
        waiting_.erase(id);
        return {};
    }
    if (!w.woken.wait_for(lock, bound, [&] { return w.done; })) {
        waiting_.erase(id);
        const auto h = drv::decode_request_header(request);
        std::fprintf(stderr, "qmfs: request %u (kind %u, drive %u) had no answer within %lld ms\n", id,
                     static_cast<unsigned>(h->kind), h->drive_index, static_cast<long long>(bound.count()));
        return {};
    }
    if (w.failed)
        return {};
    return std::move(w.replies);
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

void request_channel::complete(message_bytes message, std::size_t offset, std::size_t length)
{
    if (offset > message.size() || length > message.size() - offset)
        return;
    const drv::byte_span reply = drv::byte_span(message).subspan(offset, length);
    auto h = drv::decode_reply_header(reply);
    if (!h)
        return;
    std::lock_guard lock(mu_);
    auto it = waiting_.find(h->request_id);
    if (it == waiting_.end())
        return;
    waiter& w = *it->second;
    const bool more = w.continues != nullptr && (*w.continues)(reply);
    if (length > w.bytes_left) {
        w.failed = true;
    } else {
        w.bytes_left -= length;
        w.replies.emplace_back(std::move(message), offset, length);
        if (more)
            return;
    }
    waiting_.erase(it);
    w.done = true;
    w.woken.notify_one();
}

void request_channel::attach(std::shared_ptr<platform::message_pipe> pipe)
{
    std::lock_guard lock(mu_);
    pipe_ = std::move(pipe);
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
    cv_.notify_all();
}

bool request_channel::connected() const
{
    std::lock_guard lock(mu_);
    return pipe_ != nullptr;
}

} // namespace qmfs
