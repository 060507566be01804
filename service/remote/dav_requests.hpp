// Single HTTP exchanges of the WebDAV layer on a neon session: each reports whether it completed
// (a status and the whole response came through) and with which status, so that the layer can
// ask its retry question.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct ne_session_s;

namespace dav {

struct attempt {
    bool completed = false;  // false: the exchange broke off (connect, time-out, closed mid-body...)
    int status = 0;
    std::string reason;      // reason phrase of the status line
    std::string error;       // neon's error text when not completed
    bool ok() const { return completed && status >= 200 && status < 300; }
};

using header_list = std::vector<std::pair<std::string, std::string>>;

// A request without a response body of interest (DELETE, MKCOL, MOVE, an empty PUT).
attempt simple_request(ne_session_s* session, const char* method, const std::string& path,
                       const header_list& headers, bool empty_body);

// Data arriving for a ranged GET: false stops the transfer.
using data_sink = std::function<bool(const char* data, std::size_t length)>;

struct get_attempt : attempt {
    std::string location;     // Location of a 301
    std::uint64_t received = 0;
    bool refused = false;     // the sink refused data
    bool bad_range = false;   // a 2xx that does not hold the bytes asked for
};

// GET of [offset, offset + length) with a Range header. A 2xx counts only when its bytes start at
// offset: a 206 whose Content-Range starts there, or a 200 (the whole file) for offset 0. At most
// length bytes go to the sink; the connection is dropped when the server sends more. Every block
// read from the socket is charged to the thread's bandwidth limiter before the next read.
get_attempt ranged_get(ne_session_s* session, const std::string& path, std::uint64_t offset, std::uint64_t length,
                       const data_sink& sink);

// "bytes=FIRST-LAST" for length > 0.
std::string range_text(std::uint64_t offset, std::uint64_t length);

// The first byte position of a Content-Range value "bytes FIRST-LAST/SIZE", or -1.
std::int64_t content_range_start(const char* value);

}  // namespace dav
