#pragma once
// What the device socket and the drive pipe share: only the service's own user (or root) may
// speak to the driver, and messages are read whole.

#include "driver/message_bytes.hpp"
#include "protocol/driver_records.hpp"
#include "platform/message_pipe.hpp"

#include <optional>

namespace qmfs {

// Largest message the driver takes; bigger ones are read and dropped.
constexpr std::size_t max_message = 4u << 20;

// Root, or the user qmfs runs as.
bool peer_allowed(const platform::message_pipe& pipe);

// The next whole message (blocking). An empty optional when the pipe closed or failed; an empty
// buffer for a message that was too large and was dropped.
std::optional<message_bytes> read_message(platform::message_pipe& pipe);

} // namespace qmfs
