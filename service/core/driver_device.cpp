/*
 * Connects to the driver's device socket and carries control calls and replies over it. open()
 * retries the connection every 50 ms until wait_ms has passed, then stores it as the shared link.
 * call() and the reply senders each take their own copy of that link through current(), so close()
 * can drop the stored link while a call still holds its copy. Answered calls are serialised by
 * call_lock_ and read their answers in order, counting answers still owed to earlier calls that
 * gave up. Replies are written without reading any answer.
 */
#include "service/core/driver_device.hpp"

#include "platform/paths.hpp"
#include "platform/wait.hpp"

#include <algorithm>

bool driver_device::open(std::uint32_t wait_ms, std::error_code& ec)
{
    const auto path = platform::paths::device_path();
    // At least one attempt is made even when wait_ms is 0. With wait_ms 120, attempts fail at
    // waited 0, 50 and 100 and each sleeps; the attempt at 150 fails and 150 >= 120 returns false,
    // so four attempts in all. ec keeps the last connect error.
    for (std::uint32_t waited = 0;; waited += 50) {
        platform::message_pipe p = platform::message_pipe::connect(path, ec);
        if (p.valid()) {
            std::lock_guard hold(pipe_lock_);
            // A new link replaces the stored one, and with it that link's count of unread answers.
            link_ = std::make_shared<device_link>(device_link{std::move(p)});
            return true;
        }
        if (waited >= wait_ms) return false;
        platform::sleep_ms(50);
    }
}

bool driver_device::is_open() const { return current() != nullptr; }

void driver_device::close()
{
    std::lock_guard hold(pipe_lock_);
    link_.reset();
}

std::shared_ptr<driver_device::device_link> driver_device::current() const
{
    std::lock_guard hold(pipe_lock_);
    return link_;
}

driver_device::answer_outcome driver_device::read_answer(platform::message_pipe& pipe,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         drv::byte_vector& answer)
{
    // Rounded up, so a deadline 0.3 ms away still waits 1 ms instead of reporting a timeout at
    // once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !pipe.wait_readable(static_cast<int>(left.count()))) return answer_outcome::timed_out;
    std::size_t got = 0;
    for (;;) {
        // Each read fills the buffer from where the previous part of the message ended.
        auto r = pipe.read(std::span(answer).subspan(got));
        if (r.status == platform::pipe_status::more_data) {
            // An answer longer than asked for: keep what fits, drop the rest of the message.
            got += r.bytes;
            if (got == answer.size()) answer.resize(answer.size() * 2);
            continue;
        }
        if (r.status != platform::pipe_status::ok) return answer_outcome::broken;
        got += r.bytes;
        break;
    }
    answer.resize(got);
    return answer_outcome::read;
}

bool driver_device::call(std::uint32_t code, drv::byte_span input, drv::byte_vector& output, std::uint32_t& error)
{
    // Preset so that every early false return below reports the broken-link number unless a later
    // step sets another.
    error = error_gen_failure;
    auto l = current();
    if (!l) return false;
    // The link copy is taken before the lock, so a call keeps using the link it started on even if
    // open() or close() swaps the stored one meanwhile.
    std::lock_guard hold(call_lock_);
    const auto message = drv::encode(drv::ctl_call{ code, static_cast<std::uint32_t>(output.size()), input });
    if (l->pipe.write(message).status != platform::pipe_status::ok) return false;
    // One deadline covers every answer this call reads, including the stale ones it drains first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_wait_ms_.load());
    // Answers come in the order of the calls: first those of calls that gave up, then this one's.
    ++l->unread_answers;
    drv::byte_vector answer;
    while (l->unread_answers > 0) {
        // The buffer is reset and sized to the answer head plus this call's output room before
        // each read.
        answer.assign(drv::ctl_answer_head + output.size(), 0);
        switch (read_answer(l->pipe, deadline, answer)) {
        case answer_outcome::read:
            --l->unread_answers;
            continue;
        case answer_outcome::timed_out:
            error = error_timeout;
            return false;
        case answer_outcome::broken:
            return false;
        }
    }
    // After the loop, answer holds the last message read, which is this call's own.
    auto decoded = drv::decode_ctl_answer(answer);
    if (!decoded) return false;
    error = decoded->error;
    if (decoded->error != drv::error_success) return false;
    // At most output.size() bytes are copied; a shorter driver output leaves the rest of the
    // preset reply in place.
    std::copy_n(decoded->output.begin(), std::min(decoded->output.size(), output.size()), output.begin());
    return true;
}

bool driver_device::send_reply(drv::byte_span reply)
{
    // A single buffer is sent as a one-part reply.
    return send_reply(std::span(&reply, 1));
}

bool driver_device::send_reply(std::span<const drv::byte_span> parts)
{
    return send_reply_parts(parts, true);
}

bool driver_device::send_reply_now(std::span<const drv::byte_span> parts)
{
    return send_reply_parts(parts, false);
}

bool driver_device::send_reply_parts(std::span<const drv::byte_span> parts, bool wait)
{
    auto l = current();
    if (!l) return false;
    return send_ctl_reply(l->pipe, parts, wait);
}

bool send_ctl_reply(platform::message_pipe& pipe, std::span<const drv::byte_span> parts, bool wait, int fd)
{
    std::size_t size = 0;
    for (const auto& part : parts) size += part.size();
    // The head carries the summed size of all parts, so the parts travel as one message without
    // being joined.
    const auto head = drv::encode_ctl_head(drv::CTL_REPLY, size, 0);
    std::vector<drv::byte_span> all{ head };
    all.insert(all.end(), parts.begin(), parts.end());
    const std::span<const drv::byte_span> message(all);
    // When a descriptor is given, it travels with the message.
    if (fd >= 0)
        return pipe.write_with_fd(message, fd, wait).status == platform::pipe_status::ok;
    return (wait ? pipe.write(message) : pipe.write_now(message)).status == platform::pipe_status::ok;
}
