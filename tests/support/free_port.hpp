// Loopback ports for servers that tests start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel picks it; the server started
// on it may still lose a race, so callers retry with a new port when binding fails).
std::uint16_t free_loopback_port();

// Whether something accepts TCP connections on host:port; tries until the time-out.
bool wait_for_listener(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace testsupport
