/*
 * Forwards transfer progress to a progress window over a message pipe and reads the window's small
 * requests back. Every write goes through send, which marks the link broken on any status but ok,
 * a full pipe included. After that, nothing more is written or read. The main loop waits on the
 * pipe descriptor and calls next_request once try_acquire reports it readable.
 */
#include "service/core/progress_link.hpp"

#include "service/remote/transfer_op.hpp"

#include <poll.h>

namespace {

// Larger than any record the window sends.
constexpr std::size_t max_request = 64;

} // namespace

progress_link::progress_link(platform::message_pipe pipe, uid_t uid)
    : pipe_(std::move(pipe))
    , uid_(uid)
{
    // Non-blocking, so a window that stops reading makes a write fail instead of stalling the
    // service.
    pipe_.set_nonblocking(true);
}

void progress_link::send(const progress_records::bytes& record)
{
    if (broken_) return;
    if (pipe_.write(record).status != platform::pipe_status::ok) broken_ = true;
}

bool progress_link::try_acquire()
{
    pollfd p { pipe_.fd(), POLLIN, 0 };
    // A broken link never reports ready, so the loop stops waking for it.
    return !broken_ && ::poll(&p, 1, 0) > 0;
}

std::optional<progress_records::window_record> progress_link::next_request()
{
    if (broken_) return std::nullopt;
    auto size = pipe_.peek_size();
    if (size.status == platform::pipe_status::would_block) return std::nullopt;
    // A peek failure or a message longer than max_request breaks the link before anything is read
    // into the fixed stack buffer.
    if (size.status != platform::pipe_status::ok || size.bytes > max_request) {
        broken_ = true;
        return std::nullopt;
    }
    std::uint8_t buffer[max_request];
    auto r = pipe_.read(buffer);
    if (r.status != platform::pipe_status::ok) {
        broken_ = true;
        return std::nullopt;
    }
    auto request = progress_records::read_window_record(std::span<const std::uint8_t>(buffer, r.bytes));
    // Bytes that parse as no window record break the link too.
    if (!request) broken_ = true;
    return request;
}

bool progress_link::create_progress_window()
{
    send(progress_records::write_window(cmd::pwcr));
    // False once the link is broken, whether by this record or earlier.
    return !broken_;
}

void progress_link::destroy_progress_window()
{
    send(progress_records::write_window(cmd::pwds));
}

void progress_link::show_progress_window() { send(progress_records::write_window(cmd::pwsh)); }

void progress_link::close_windows() { send(progress_records::write_window(cmd::pwcl)); }

void progress_link::cancel_answer(std::uint32_t serial, std::uint32_t outcome)
{
    send(progress_records::write_cancel_answer(serial, outcome));
}

void progress_link::begin_operation(const transfer_op& op, std::uint32_t item_kind, std::u16string_view name,
                                    std::uint64_t total)
{
    send(progress_records::write_begin(op.serial, item_kind, total, name));
}

void progress_link::update_operation(const transfer_op& op, const transfer_figures& figures)
{
    send(progress_records::write_update(op.serial, figures.done, figures.total,
                                        static_cast<std::uint32_t>(figures.state)));
}

void progress_link::end_operation(const transfer_op& op) { send(progress_records::write_end(op.serial)); }

bool progress_link::on_network_fail(const transfer_op& op, std::string_view message)
{
    send(progress_records::write_network_fail(op.serial, message));
    // The answer is no whether or not the record reached the window.
    return false;
}

bool progress_link::on_network_cancelled(const transfer_op& op)
{
    send(progress_records::write_network_cancelled(op.serial));
    return false;
}
