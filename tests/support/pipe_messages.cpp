/*
 * Waits until the pipe is readable, reads one message into a buffer of the largest message size,
 * then trims it.
 */
#include "tests/support/pipe_messages.hpp"

namespace testsupport {

std::optional<std::vector<std::uint8_t>> next_message(platform::message_pipe& pipe, int timeout_ms) {
    if (!pipe.wait_readable(timeout_ms)) return std::nullopt;
    std::vector<std::uint8_t> buf(platform::max_pipe_message);
    auto r = pipe.read(buf);
    if (r.status != platform::pipe_status::ok) return std::nullopt;
    buf.resize(r.bytes);
    return buf;
}

}  // namespace testsupport
