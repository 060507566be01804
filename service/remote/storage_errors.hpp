// Error codes of a hosted storage-service session. Besides these, a session reports the system's
// errno for socket and name failures, and EPROTO for a reply it cannot use.
#pragma once

#include <cstdint>

namespace storage {

constexpr std::uint32_t no_error = 0;
// A connect, send or receive that did not finish within its wait. The space query retries on it.
constexpr std::uint32_t timed_out = 10060;
// A reply carried no data where data was required.
constexpr std::uint32_t no_data = 30002;
// The share list was empty.
constexpr std::uint32_t empty_share_list = 30011;

}  // namespace storage
