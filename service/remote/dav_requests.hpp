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
struct ne_request_s;

namespace dav {

struct attempt {
    bool completed = false;  // false: the exchange broke off (connect, time-out, closed mid-body...)
    int status = 0;
    std::string reason;      // reason phrase of the status line
    std::string error;       // neon's error text when not completed
    bool timed_out = false;  // not completed: the server sent nothing for the session's read time-out
    bool ok() const { return completed && status >= 200 && status < 300; }
};

// Bytes of a response body the layer reads only to throw away (error and redirect answers, the
// answers to DELETE, MKCOL, MOVE and PUT).
inline constexpr std::uint64_t max_discarded_body = 64 * 1024;

// Fails the request (NE_ERROR, error "response body too large") once the bodies of the responses
// it accepts pass limit bytes: a server's endless body costs neither memory nor an endless read.
// Lives as long as the request.
class body_bound {
public:
    // error_bodies_only: only answers outside 2xx count (a ranged GET bounds its data itself).
    // stop (may be null): the owner's own reason to fail, seen at the next block.
    body_bound(ne_request_s* req, std::uint64_t limit, bool error_bodies_only = false, const bool* stop = nullptr);
    body_bound(const body_bound&) = delete;
    body_bound& operator=(const body_bound&) = delete;
    bool exceeded() const { return exceeded_; }
    // The owner's own reason to fail from now on, seen at the next block.
    void stop_when(const bool* stop) { stop_ = stop; }

private:
    static int count(void* self, const char* data, std::size_t length);

    ne_request_s* req_;
    std::uint64_t limit_;
    const bool* stop_;
    std::uint64_t seen_ = 0;
    bool exceeded_ = false;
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
