/*
 * Checks who is at the other end of a message pipe and reads one whole message from it, bounded by
 * max_message.
 */
#include "driver/peer_pipes.hpp"

#include <unistd.h>

namespace qmfs {

bool peer_allowed(const platform::message_pipe& pipe)
{
    // Only root or a process with this driver's effective user id is let in.
    const uid_t uid = pipe.peer().uid;
    return uid == 0 || uid == ::geteuid();
}

std::optional<message_bytes> read_message(platform::message_pipe& pipe)
{
    const platform::pipe_result size = pipe.peek_size();
    if (size.status != platform::pipe_status::ok)
        return std::nullopt;
    message_bytes buf(std::min(size.bytes, max_message));
    // A message over max_message is still read to its end, each part over the start of the buffer,
    // and handed back empty.
    bool too_large = size.bytes > max_message;
    std::size_t got = 0;
    for (;;) {
        // A zero-sized message still gets one byte of room to read into.
        if (buf.empty())
            buf.resize(1);
        const platform::pipe_result r = pipe.read(std::span(buf).subspan(too_large ? 0 : got));
        if (r.status == platform::pipe_status::more_data) {
            if (!too_large)
                got += r.bytes;
            continue;
        }
        if (r.status != platform::pipe_status::ok)
            return std::nullopt;
        if (too_large)
            return message_bytes{};
        buf.resize(got + r.bytes);
        return buf;
    }
}

} // namespace qmfs
