#pragma once
// The next driver request from the drive pipe, whole, into a worker's buffer.

#include "platform/event.hpp"
#include "platform/message_pipe.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

enum class read_outcome { message, stop, ended };

// A buffer is sized up front for messages up to this size (twice the largest the driver sends); a
// longer one still arrives whole, the buffer growing as its pieces come.
inline constexpr std::size_t max_presized_request = 2 * platform::max_pipe_message;

// Waits for the next message (or the stop) and reads it whole into buffer[0, length). The buffer
// grows to the message's size, not beyond, and the message comes in one read: a write's data are
// not first kept by the pipe and copied over in pieces.
read_outcome read_request(platform::message_pipe& pipe, platform::event& stop, std::vector<std::uint8_t>& buffer,
                          std::size_t& length);
