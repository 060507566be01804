#pragma once
// The driver's side of the drive pipe: sends requests to the service and hands each reply (a
// CTL_REPLY, on the drive pipe itself or on the device socket) to the caller waiting for its
// request id. The callers waiting read the pipe themselves, one at a time: the one reading takes
// its own reply without waking anybody, and hands reading on only while others still wait. When the
// service's end goes, every waiting and later call fails at once. A caller waits no longer than the
// bounds of the file-system call it serves (its deadline, and its interrupt as call_bounds::give_up
// judges it for the request), or than the answer bound outside one; a reply that comes after its caller stopped waiting is dropped, a
// handle it carries is given back to the service, and the blocks a mapped read pinned are released.

#include "driver/call_bounds.hpp"
#include "driver/message_bytes.hpp"
#include "protocol/driver_records.hpp"
#include "platform/message_pipe.hpp"
#include "platform/unique_fd.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
    channel_reply(message_bytes message, std::size_t offset, std::size_t length,
                  std::shared_ptr<platform::unique_fd> fd = {})
        : message_(std::move(message)), fd_(std::move(fd)), offset_(offset), length_(length), has_(true)
    {
    }
    explicit operator bool() const { return has_; }
    bool has_value() const { return has_; }
    drv::byte_span operator*() const { return drv::byte_span(message_).subspan(offset_, length_); }
    // The descriptor that came with the reply (a mapped read's cache file), or null.
    const std::shared_ptr<platform::unique_fd>& descriptor() const { return fd_; }

private:
    message_bytes message_;
    std::shared_ptr<platform::unique_fd> fd_;
    std::size_t offset_ = 0;
    std::size_t length_ = 0;
    bool has_ = false;
};

class request_channel {
public:
    request_channel();
    static constexpr std::chrono::milliseconds default_answer_bound{60000};

    // How long a file-system call may wait for the service in all (its deadline is this long after
    // the kernel's request arrived), and how long a call outside one waits for its reply.
    void set_answer_bound(std::chrono::milliseconds bound);
    std::chrono::milliseconds answer_bound() const;

    // Sends the request (its id is set here) and waits for the reply; nullopt when the service is
    // gone, goes before answering, or does not answer within the calling thread's call bounds (a
    // request of a call whose bounds are spent is not sent at all).
    channel_reply call(drv::byte_vector request);
    // The same for a request whose message is head followed by body, sent as one message without
    // joining them first (a write's data go from the kernel's buffer straight to the pipe).
    channel_reply call(drv::byte_vector head, drv::byte_span body);
    // A request answered by a series of replies with its id: continues(reply) tells whether more
    // follow. Every reply of the series, or none when the call fails as above or the replies pass
    // max_bytes in all.
    std::vector<channel_reply> call_series(drv::byte_vector request, const std::function<bool(drv::byte_span)>& continues,
                                           std::size_t max_bytes);
    // A request that gives back what an earlier one took (the cleanup and close of a handle): sent
    // even when the call's bounds are spent, so the service never keeps a handle the driver let go,
    // and waited for only within them.
    channel_reply give_back(drv::byte_vector request);
    // Wakes every wait of a call the kernel interrupted (once bounds.interrupt() was called), to judge
    // the interrupt.
    void wake(const call_bounds& bounds);
    // Where handles are given back that cannot go at once (late open replies, and a cleanup or close
    // of a call whose bounds are spent): a post can block on a full pipe, which neither the device
    // thread that completes replies nor a call past its bounds may do. Unset, they go at once.
    void set_later(std::function<void(std::function<void()>)> later);
    // Sends a request whose reply nobody waits for (acknowledgements, drive gone). A service that
    // has connected but is not accepted yet is waited for up to wait_ms.
    bool post(drv::byte_vector request, int wait_ms = 0);
    // Each service connection is one epoch; a post bound to an epoch goes only to that service.
    std::uint64_t epoch() const;
    bool post_to(std::uint64_t epoch, drv::byte_vector request);
    // A CTL_REPLY whose reply is message[offset, offset + length): wakes the caller of its request
    // id; replies nobody waits for are dropped.
    void complete(message_bytes message, std::size_t offset, std::size_t length,
                  std::shared_ptr<platform::unique_fd> fd = {});
    // Reads what replies lie on the pipe while no caller reads it (late replies to calls that
    // stopped waiting), without waiting for more.
    void read_idle();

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
        const call_bounds* bounds = nullptr;
        std::condition_variable woken; // its own, so a reply wakes only its caller
    };
    // A call its caller stopped waiting for whose late reply holds something of the service's: the
    // handle of an open goes back, the blocks a mapped read pinned are released.
    struct abandoned_call {
        enum class kind_t { open, mapped_read } kind = kind_t::open;
        std::uint32_t drive_index = 0;
        std::uint16_t generation = 0;
        std::uint64_t epoch = 0;
    };
    // Calls abandoned and not answered yet that are remembered; older ones are forgotten.
    static constexpr std::size_t max_abandoned = 4096;

    std::vector<channel_reply> wait_for_replies(drv::byte_vector& request, drv::byte_span body, waiter& w,
                                                bool give_back = false);
    // What a caller reading the pipe met: a message, the pipe's end, or nothing by its deadline (or
    // a wake of the reader).
    enum class read_result { message, ended, nothing };
    read_result read_pipe(platform::message_pipe& pipe, call_bounds::clock::time_point deadline);
    // The caller that read lets go of the pipe; another one still waiting is woken to read on.
    void stop_reading_locked(std::shared_ptr<platform::message_pipe>& pipe, read_result r);
    void wake_reader_locked();
    void hand_reading_on_locked();
    // A reply read from the pipe (a CTL_REPLY call message) goes where complete() sends it.
    void complete_call(message_bytes message, std::shared_ptr<platform::unique_fd> fd);
    void abandon_locked(std::uint32_t id, drv::byte_span request, const drv::request_header& h);
    void give_back_late(std::uint32_t id, const abandoned_call& open, drv::byte_span reply);
    void release_late(std::uint32_t id, const abandoned_call& read, drv::byte_span reply);
    // What gives a handle back and cannot go within the call's bounds goes from the later thread.
    void post_later(drv::byte_vector request);
    void run_later(std::function<void()> job);

    bool send(platform::message_pipe& pipe, const drv::byte_vector& msg, drv::byte_span body = {},
              call_bounds* bounds = nullptr);
    // A request of the call that is not sent yet is not sent at all.
    static bool unsendable(call_bounds& bounds, call_bounds::clock::time_point since);
    static bool applies_nothing_when_given_up(drv::byte_span request);
    bool post_locked(std::unique_lock<std::mutex>& lock, drv::byte_vector& request);
    std::uint32_t next_id_locked();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<platform::message_pipe> pipe_;
    std::uint32_t next_id_ = 1;
    std::uint64_t epoch_ = 0;
    std::chrono::milliseconds answer_bound_ = default_answer_bound;
    std::unordered_map<std::uint32_t, waiter*> waiting_;
    // The caller reading the pipe now (or `idle_reader` for read_idle), and the eventfd that ends its
    // wait early (an interrupt, or its reply came on the device).
    const waiter* reader_ = nullptr;
    waiter idle_reader_;
    platform::unique_fd reader_wake_;
    std::unordered_map<std::uint32_t, abandoned_call> abandoned_;
    std::deque<std::uint32_t> abandoned_order_;
    std::function<void(std::function<void()>)> later_;
    // One message at a time on the pipe; a bounded sender waits for its turn only while its bounds
    // last.
    bool take_send_turn(call_bounds* bounds, call_bounds::clock::time_point since);
    void end_send_turn();
    std::mutex send_mu_;
    std::condition_variable send_cv_;
    bool sending_ = false;
};

} // namespace qmfs
