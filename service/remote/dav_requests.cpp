/*
 * Runs single neon requests and turns each into an attempt record: simple_request dispatches one
 * whole exchange, while ranged_get begins a GET, checks its status and Content-Range, and streams
 * the body to a sink block by block. Both attach a body_bound for the life of the request, whose
 * reader callback counts accepted body bytes and fails the read once they pass its limit. The
 * status is taken before any error, so a broken attempt still keeps whatever status line arrived.
 * Whenever the rest of a body is unwanted, the connection is closed rather than read to its end.
 */
#include "service/remote/dav_requests.hpp"

#include <ne_request.h>
#include <ne_session.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "service/remote/bandwidth_limiter.hpp"

namespace dav {

namespace {

// Large reads take what the socket holds in one call; a throttled read takes what its limiter
// lets through in one window, so the sleeps stay short and close to the rate.
constexpr std::size_t read_block = 1024 * 1024;

// Lets request_ptr destroy the request on every way out, including the early returns of
// ranged_get.
struct request_deleter {
    void operator()(ne_request* r) const { ne_request_destroy(r); }
};
using request_ptr = std::unique_ptr<ne_request, request_deleter>;

void take_status(ne_request* req, attempt& a) {
    const ne_status* st = ne_get_status(req);
    a.status = st->code;
    a.reason = st->reason_phrase ? st->reason_phrase : "";
}

// rc: the library's result where the call gives one (a block read gives only -1).
void take_error(ne_session* s, attempt& a, int rc = NE_ERROR) {
    // The text check also catches time-outs from reads that report no NE_TIMEOUT code.
    a.completed = false;
    const char* e = ne_get_error(s);
    a.error = e ? e : "request failed";
    a.timed_out = rc == NE_TIMEOUT || a.error.find("timed out") != std::string::npos;
}

// A nonzero result hands the body to the reader, so only bodies of non-2xx answers get counted.
int accept_errors(void*, ne_request*, const ne_status* st) { return st->klass != 2; }

}  // namespace

body_bound::body_bound(ne_request* req, std::uint64_t limit, bool error_bodies_only, const bool* stop)
    : req_(req), limit_(limit), stop_(stop) {
    ne_add_response_body_reader(req, error_bodies_only ? accept_errors : ne_accept_always, &body_bound::count, this);
}

int body_bound::count(void* self, const char*, std::size_t length) {
    auto& b = *static_cast<body_bound*>(self);
    b.seen_ += length;
    // Fails once seen_ passes limit_, or at the first block after *stop_ turns true: with a limit
    // of 65536 and blocks of 40000 bytes, the second block (80000) fails. The nonzero result makes
    // neon abort the read, and the error set here becomes the attempt's text.
    if (b.seen_ <= b.limit_ && !(b.stop_ && *b.stop_)) return 0;
    b.exceeded_ = true;
    ne_set_error(ne_get_session(b.req_), "response body too large");
    return 1;
}

std::string range_text(std::uint64_t offset, std::uint64_t length) {
    // The end is inclusive, hence the minus one: offset 100 and length 50 give "bytes=100-149".
    return "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
}

std::int64_t content_range_start(const char* value) {
    if (!value) return -1;
    std::string_view v(value);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    // Any other unit or form yields -1.
    if (v.substr(0, 6) != "bytes ") return -1;
    v.remove_prefix(6);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    std::uint64_t first = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), first);
    if (ec != std::errc() || p == v.data() || p == v.data() + v.size() || *p != '-') return -1;
    if (first > std::uint64_t(INT64_MAX)) return -1;
    return std::int64_t(first);
}

attempt simple_request(ne_session_s* session, const char* method, const std::string& path,
                       const header_list& headers, bool empty_body) {
    request_ptr req(ne_request_create(session, method, path.c_str()));
    for (const auto& [name, value] : headers) ne_add_request_header(req.get(), name.c_str(), value.c_str());
    if (empty_body) ne_set_request_body_buffer(req.get(), "", 0);
    body_bound bound(req.get(), max_discarded_body);
    attempt a;
    const int rc = ne_request_dispatch(req.get());
    // Taken before rc is checked, so a failed exchange still records any status it received.
    take_status(req.get(), a);
    if (rc == NE_OK) a.completed = true;
    else take_error(session, a, rc);
    return a;
}

get_attempt ranged_get(ne_session_s* session, const std::string& path, std::uint64_t offset, std::uint64_t length,
                       const data_sink& sink) {
    get_attempt a;
    request_ptr req(ne_request_create(session, "GET", path.c_str()));
    ne_add_request_header(req.get(), "Range", range_text(offset, length).c_str());
    // Only error bodies are bounded here, because the read loop caps a 2xx body at length itself.
    body_bound bound(req.get(), max_discarded_body, true);
    int rc = ne_begin_request(req.get());
    if (rc != NE_OK) {
        take_status(req.get(), a);
        take_error(session, a, rc);
        return a;
    }
    take_status(req.get(), a);
    const auto finish = [&] {
        const int end = ne_end_request(req.get());
        if (end == NE_OK) a.completed = true;
        else take_error(session, a, end);
    };
    // The body of a 301 is read and thrown away after its Location is kept, so the connection ends
    // cleanly.
    if (a.status == 301) {
        if (const char* loc = ne_get_response_header(req.get(), "Location")) a.location = loc;
        if (const int discarded = ne_discard_response(req.get()); discarded != NE_OK) {
            take_error(session, a, discarded);
            return a;
        }
        finish();
        return a;
    }
    if (a.status < 200 || a.status >= 300) {
        if (const int discarded = ne_discard_response(req.get()); discarded != NE_OK) {
            take_error(session, a, discarded);
            return a;
        }
        finish();
        return a;
    }
    // A 2xx must carry the bytes from offset on; a server that ignores Range sends the file from
    // byte 0, which must never be taken for the bytes at offset.
    const std::int64_t start =
        a.status == 206 ? content_range_start(ne_get_response_header(req.get(), "Content-Range")) : 0;
    // start is 0 for a 200, so a 200 passes only for offset 0, and a 200 to a request at offset
    // 4096 is a bad range. The connection is closed instead of reading the unwanted body.
    if ((a.status != 206 && a.status != 200) || start != std::int64_t(offset)) {
        a.bad_range = true;
        a.completed = true;
        ne_close_connection(session);
        return a;
    }
    // A throttled thread reads at most one limiter window per block.
    const std::size_t block = thread_limiter() != nullptr ? thread_limiter()->read_size() : read_block;
    std::unique_ptr<char[]> buffer(new char[block]);
    for (;;) {
        const ssize_t n = ne_read_response_block(req.get(), buffer.get(), block);
        if (n < 0) {
            take_error(session, a);
            return a;
        }
        if (n == 0) break;
        // The whole block is charged, including bytes past length that are then dropped.
        throttle_hook(static_cast<std::uint32_t>(n));
        const std::uint64_t room = length - a.received;
        // With length 100, received 90 and a 64-byte block, only 10 bytes go to the sink.
        const std::size_t take = std::size_t(std::min<std::uint64_t>(room, std::uint64_t(n)));
        if (take > 0 && !sink(buffer.get(), take)) {
            a.refused = true;
            a.completed = false;
            a.error = "transfer stopped by its receiver";
            ne_close_connection(session);
            return a;
        }
        a.received += take;
        if (a.received == length) {
            // All asked-for bytes are here; whatever else the server sends is not wanted.
            char probe = 0;
            // One more byte shows whether the body ends exactly here: 0 lets the request finish on
            // a reusable connection, and any other result drops the connection.
            const ssize_t more = ne_read_response_block(req.get(), &probe, 1);
            if (more == 0) {
                finish();
            } else {
                a.completed = true;
                ne_close_connection(session);
            }
            return a;
        }
    }
    // The body ended before length bytes came, and received shows how many did.
    finish();
    return a;
}

}  // namespace dav
