#pragma once
// The driver's device "\\.\qmfs": a message socket served by qmfs. A control call is one message
// {code, input length, output room, input}; every code but CTL_REPLY is answered with {error,
// output length, output}, which is copied over the caller's preset output.

#include "protocol/driver_records.hpp"
#include "platform/message_pipe.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>

class driver_device {
public:
    // Connects to the device socket, waiting up to wait_ms for a driver that is starting.
    bool open(std::uint32_t wait_ms, std::error_code& ec);
    bool is_open() const;
    void close();

    // One answered call; `output` holds the preset reply and receives the driver's bytes. False
    // with a Windows-style error number (the driver's, 31 for a broken link, 1460 when no answer
    // came in time). The driver answers each link's calls in order, so the answer of a call that
    // gave up is read and dropped by the next call on the link, never taken for its own.
    bool call(std::uint32_t code, drv::byte_span input, drv::byte_vector& output, std::uint32_t& error);
    // CTL_REPLY: sent without waiting for anything. False when the device is gone.
    bool send_reply(drv::byte_span reply);
    // The reply made of parts, sent as one without joining them first.
    bool send_reply(std::span<const drv::byte_span> parts);
    // The same, only if the device has room for it now: false, and nothing sent, otherwise.
    bool send_reply_now(std::span<const drv::byte_span> parts);

    static constexpr std::uint32_t error_gen_failure = 31;
    static constexpr std::uint32_t error_timeout = 1460;
    static constexpr std::uint32_t default_answer_wait_ms = 10000;

    // How long a call waits for its answer.
    void set_answer_wait(std::uint32_t ms) { answer_wait_ms_ = ms; }

private:
    struct device_link {
        platform::message_pipe pipe;
        std::uint32_t unread_answers = 0; // owed to calls that gave up (under call_lock_)
    };
    enum class answer_outcome { read, timed_out, broken };

    std::shared_ptr<device_link> current() const;
    bool send_reply_parts(std::span<const drv::byte_span> parts, bool wait);
    answer_outcome read_answer(platform::message_pipe& pipe, std::chrono::steady_clock::time_point deadline,
                               drv::byte_vector& answer);

    mutable std::mutex pipe_lock_; // guards link_ (the pointer)
    std::mutex call_lock_;         // one answered call at a time: each reads its own answer
    std::shared_ptr<device_link> link_;
    std::atomic<std::uint32_t> answer_wait_ms_ = default_answer_wait_ms;
};

// A CTL_REPLY made of parts, sent as one message on any link to the driver (the drive pipe, where
// the driver's callers read their replies themselves, or the device); without `wait`, only if the
// link has room for it now. False when nothing was sent.
bool send_ctl_reply(platform::message_pipe& pipe, std::span<const drv::byte_span> parts, bool wait, int fd = -1);
