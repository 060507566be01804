// Reading whole replies from a message pipe in tests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/message_pipe.hpp"

namespace testsupport {

// The next whole message, waiting up to timeout_ms; none on time-out, end or error.
std::optional<std::vector<std::uint8_t>> next_message(platform::message_pipe& pipe, int timeout_ms);

}  // namespace testsupport
