// Loopback ports for servers that tests start, and a bare request to such a server.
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

// Sends "GET target HTTP/1.0" to 127.0.0.1:port and returns the whole answer, headers included
// (empty when the server cannot be reached or does not answer within the time-out).
std::string loopback_http_get(std::uint16_t port, const std::string& target, std::chrono::milliseconds timeout);

}  // namespace testsupport
