#pragma once
// The driver's side of the drive pipe: sends requests to the service and hands each reply (which
// comes back on the device socket as CTL_REPLY) to the caller waiting for its request id. When the
// service's end goes, every waiting and later call fails at once; a call the service leaves
// unanswered for the answer bound fails on its own, and its late reply is dropped.

#include "driver/message_bytes.hpp"
#include "protocol/driver_records.hpp"
#include "platform/message_pipe.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qmfs {

// A reply's bytes, left inside the message that carried them (a read's data are not copied again).
class channel_reply {
public:
    channel_reply() = default;
    channel_reply(message_bytes message, std::size_t offset, std::size_t length)
        : message_(std::move(message)), offset_(offset), length_(length), has_(true)
    {
    }
    explicit operator bool() const { return has_; }
    bool has_value() const { return has_; }
    drv::byte_span operator*() const { return drv::byte_span(message_).subspan(offset_, length_); }

private:
    message_bytes message_;
    std::size_t offset_ = 0;
    std::size_t length_ = 0;
    bool has_ = false;
};

class request_channel {
public:
    static constexpr std::chrono::milliseconds default_answer_bound{60000};

    // How long a call waits for its (last) reply.
    void set_answer_bound(std::chrono::milliseconds bound);

    // Sends the request (its id is set here) and waits for the reply; nullopt when the service is
    // gone, goes before answering or does not answer within the bound.
    channel_reply call(drv::byte_vector request);
    // The same for a request whose message is head followed by body, sent as one message without
    // joining them first (a write's data go from the kernel's buffer straight to the pipe).
    channel_reply call(drv::byte_vector head, drv::byte_span body);
    // A request answered by a series of replies with its id: continues(reply) tells whether more
    // follow. Every reply of the series, or none when the call fails as above or the replies pass
    // max_bytes in all.
    std::vector<channel_reply> call_series(drv::byte_vector request, const std::function<bool(drv::byte_span)>& continues,
                                           std::size_t max_bytes);
    // Sends a request whose reply nobody waits for (acknowledgements, drive gone). A service that
    // has connected but is not accepted yet is waited for up to wait_ms.
    bool post(drv::byte_vector request, int wait_ms = 0);
    // Each service connection is one epoch; a post bound to an epoch goes only to that service.
    std::uint64_t epoch() const;
    bool post_to(std::uint64_t epoch, drv::byte_vector request);
    // A CTL_REPLY whose reply is message[offset, offset + length): wakes the caller of its request
    // id; replies nobody waits for are dropped.
    void complete(message_bytes message, std::size_t offset, std::size_t length);

    // The service's pipe connection, and its end (which fails every waiting call).
    void attach(std::shared_ptr<platform::message_pipe> pipe);
    void detach();
    bool connected() const;

private:
    struct waiter {
        std::vector<channel_reply> replies;
        const std::function<bool(drv::byte_span)>* continues = nullptr; // null: one reply
        std::size_t bytes_left = 0;
        bool done = false;
        bool failed = false;
        std::condition_variable woken; // its own, so a reply wakes only its caller
    };

    std::vector<channel_reply> wait_for_replies(drv::byte_vector& request, drv::byte_span body, waiter& w);

    bool send(platform::message_pipe& pipe, const drv::byte_vector& msg, drv::byte_span body = {});
    bool post_locked(std::unique_lock<std::mutex>& lock, drv::byte_vector& request);
    std::uint32_t next_id_locked();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<platform::message_pipe> pipe_;
    std::uint32_t next_id_ = 1;
    std::uint64_t epoch_ = 0;
    std::chrono::milliseconds answer_bound_ = default_answer_bound;
    std::unordered_map<std::uint32_t, waiter*> waiting_;
    std::mutex send_mu_; // one message at a time on the pipe
};

} // namespace qmfs
