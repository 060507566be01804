// Error codes of a hosted storage-service session. Besides these, a session reports the system's
// errno for socket and name failures, and EPROTO for a reply it cannot use.
#pragma once

#include <cstdint>
#include <string>

namespace storage {

constexpr std::uint32_t no_error = 0;
// A connect, send or receive that did not finish within its wait. The space query retries on it.
constexpr std::uint32_t timed_out = 10060;
// A reply carried no data where data was required.
constexpr std::uint32_t no_data = 30002;
// The share list was empty.
constexpr std::uint32_t empty_share_list = 30011;

// The codes of the session's WebDAV and transfer toolkit.
constexpr std::uint32_t request_failed = 30000;     // no answer came (connection, time-out)
constexpr std::uint32_t request_refused = 30001;    // the answer's status was not a success
constexpr std::uint32_t unreadable_reply = 30003;
constexpr std::uint32_t argument_too_long = 30004;
constexpr std::uint32_t no_storage_server = 30005;
constexpr std::uint32_t redirected_too_often = 30006;
constexpr std::uint32_t transfer_stopped = 30007;
constexpr std::uint32_t transfer_running = 30008;
constexpr std::uint32_t local_file_failed = 30009;
constexpr std::uint32_t wrong_range = 30010;
constexpr std::uint32_t listing_too_long = 30012;
constexpr std::uint32_t folder_not_deleted = 30013;

// The text of an error code: the session's own for 30000 to 30013 and 10060, the system's for
// an errno value.
std::string error_text(std::uint32_t code);

}  // namespace storage
