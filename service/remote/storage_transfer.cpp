/*
 * Runs one ranged WebDAV transfer between a local file and a remote path on a background thread,
 * using neon requests. The constructor copies the session's connection settings and starts the
 * jthread. Its run opens the local file and calls attempt up to transfer_attempts times while
 * attempts time out. Each attempt builds a fresh HTTP session and a PUT or GET, and provide or
 * receive streams the body through a body struct the attempt shares with neon. run publishes the
 * result under lock_ for wait to see, and the free functions check a request before starting it
 * and copy its result into the session's error.
 */
#include "service/remote/storage_transfer.hpp"

#include <fcntl.h>
#include <ne_request.h>
#include <ne_session.h>
#include <unistd.h>

#include <memory>

#include "platform/unique_fd.hpp"
#include "service/remote/dav_requests.hpp"
#include "service/remote/storage_errors.hpp"
#include "service/remote/storage_http.hpp"
#include "service/remote/storage_session_internal.hpp"

namespace storage {

namespace {

// Lets unique_ptr hand the request back to ne_request_destroy on every return path out of attempt.
struct request_deleter {
    void operator()(ne_request* r) const { ne_request_destroy(r); }
};

// The state of one attempt's body, read from or written to the local file.
struct body {
    // The transfer thread's stop token; both callbacks poll it per block, so a stop aborts the
    // body mid-stream rather than after it.
    const std::stop_token* stop;
    int fd;
    // One position for both files: the remote range and the local bytes begin at the same offset.
    std::uint64_t offset;
    std::uint64_t length;
    // Bytes moved in the current send; provide's rewind resets it when neon sends the body again.
    std::uint64_t done = 0;
    std::uint32_t error = 0;  // what ended the body early
    // Set after construction so receive can read the reply's status and Content-Range from inside
    // the body reader.
    ne_request* request = nullptr;
};

ssize_t provide(void* userdata, char* buffer, size_t size) {
    auto* b = static_cast<body*>(userdata);
    if (size == 0) {  // rewind before every (re)send
        b->done = 0;
        return 0;
    }
    // Returning -1 makes neon abort the request; error records why, so attempt reports
    // transfer_stopped instead of neon's own code.
    if (b->stop->stop_requested()) {
        b->error = transfer_stopped;
        return -1;
    }
    // Caps each read at what is left of the range: with length 1000, done 900 and a 8192-byte
    // buffer, want is 100.
    const std::size_t want = std::size_t(std::min<std::uint64_t>(size, b->length - b->done));
    if (want == 0) return 0;
    const ssize_t n = pread(b->fd, buffer, want, static_cast<off_t>(b->offset + b->done));
    // A zero-byte pread before the range is complete means the file ends early, and it fails the
    // body like a read error.
    if (n <= 0) {
        b->error = local_file_failed;
        return -1;
    }
    b->done += static_cast<std::uint64_t>(n);
    return n;
}

int receive(void* userdata, const char* data, size_t size) {
    auto* b = static_cast<body*>(userdata);
    if (b->stop->stop_requested()) {
        b->error = transfer_stopped;
        return -1;
    }
    // Checked once, on the first non-empty block. A 200 with the whole file, or a 206 starting
    // elsewhere, would otherwise write bytes from the wrong place at offset.
    if (b->done == 0 && size > 0) {
        // Only the asked-for range may land in the file.
        const ne_status* st = ne_get_status(b->request);
        const std::int64_t start = dav::content_range_start(ne_get_response_header(b->request, "Content-Range"));
        if (st->code != 206 || start != static_cast<std::int64_t>(b->offset)) {
            b->error = wrong_range;
            return -1;
        }
    }
    // Refuses any block that would run past offset + length, so extra bytes from the server never
    // reach the file beyond the range.
    if (size > b->length - b->done) {
        b->error = wrong_range;
        return -1;
    }
    std::size_t written = 0;
    // pwrite may write part of a block; the loop keeps going, and done advances with each write so
    // the next one lands right after it.
    while (written < size) {
        const ssize_t n = pwrite(b->fd, data + written, size - written, static_cast<off_t>(b->offset + b->done));
        if (n <= 0) {
            b->error = local_file_failed;
            return -1;
        }
        written += static_cast<std::size_t>(n);
        b->done += static_cast<std::uint64_t>(n);
    }
    return 0;
}

}  // namespace

// thread_ is the last member in the class, so the thread starts only after every field it reads
// has been initialized.
transfer::transfer(const storage_session& s, transfer_request request)
    : scheme_(s.base.scheme),
      host_(s.base.host),
      proxy_host_(s.proxy_host),
      authorization_(s.authorization),
      port_(s.base.port),
      proxy_port_(s.proxy_port),
      wait_seconds_(s.transfer_wait_seconds),
      request_(std::move(request)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

// The stop makes a running body abort at its next block; the join keeps the members alive until
// the thread has left them.
transfer::~transfer() {
    thread_.request_stop();
    thread_.join();
}

bool transfer::wait(std::chrono::milliseconds limit) {
    std::unique_lock hold(lock_);
    // The predicate reads ended_, which run sets under the same lock, so a notification sent
    // before the wait starts is not lost.
    return ended_cv_.wait_for(hold, limit, [this] { return ended_.load(); });
}

void transfer::run(const std::stop_token& stop) {
    // A download opens without O_TRUNC, so the local file's bytes outside the range stay as they
    // were; O_NOFOLLOW refuses a symbolic link as the file itself.
    const int flags = request_.upload ? O_RDONLY : O_WRONLY | O_CREAT;
    platform::unique_fd fd(::open(request_.local_file.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600));
    // If the open fails, no attempt is made and the result is local_file_failed; otherwise every
    // attempt overwrites request_failed.
    std::uint32_t result = fd ? request_failed : local_file_failed;
    if (fd) {
        bool retry = true;
        // Only a time-out without a stop sets retry, so the loop runs again only after timed-out
        // attempts, at most three times.
        for (int i = 0; i < transfer_attempts && retry; ++i) {
            ++attempts_;
            result = attempt(stop, fd.get(), retry);
        }
    }
    // result_ is stored before ended_, so a caller that sees the transfer ended also reads its
    // final result.
    std::lock_guard hold(lock_);
    result_ = result;
    ended_ = true;
    ended_cv_.notify_all();
}

std::uint32_t transfer::attempt(const std::stop_token& stop, int fd, bool& retry) {
    // Cleared first so that every outcome except a time-out ends the loop in run.
    retry = false;
    // Each attempt builds a new HTTP session, so a retry does not reuse the connection that timed
    // out.
    detail::http_ptr http =
        detail::make_http(scheme_, host_, port_, proxy_host_, proxy_port_, &authorization_, wait_seconds_);
    if (!http) return request_failed;
    const std::string target = detail::dav_target(request_.remote_path);
    std::unique_ptr<ne_request, request_deleter> req(
        ne_request_create(http.get(), request_.upload ? "PUT" : "GET", target.c_str()));
    body b{&stop, fd, request_.offset, request_.length};
    b.request = req.get();
    // The last byte is inclusive: offset 100 and length 50 give "bytes 100-149/total" for an
    // upload.
    const std::string last = std::to_string(request_.offset + request_.length - 1);
    if (request_.upload) {
        const std::string range =
            "bytes " + std::to_string(request_.offset) + "-" + last + "/" + std::to_string(request_.total);
        ne_add_request_header(req.get(), "Content-Range", range.c_str());
        ne_set_request_body_provider(req.get(), static_cast<ne_off_t>(request_.length), provide, &b);
    } else {
        ne_add_request_header(req.get(), "Range", dav::range_text(request_.offset, request_.length).c_str());
        ne_add_response_body_reader(req.get(), ne_accept_2xx, receive, &b);
    }
    const int rc = ne_request_dispatch(req.get());
    // A callback's own error comes first, because neon reports a generic failure once a callback
    // has aborted the body.
    if (b.error) return b.error;
    if (rc == NE_TIMEOUT) {
        retry = !stop.stop_requested();
        return stop.stop_requested() ? transfer_stopped : timed_out;
    }
    const ne_status* st = ne_get_status(req.get());
    // A failed dispatch that still got a status of 300 or more counts as refused; without such a
    // status the request itself failed.
    if (rc != NE_OK) return st->code >= 300 ? request_refused : request_failed;
    if (st->code < 200 || st->code >= 300) return request_refused;
    // A download must deliver the whole range; a 206 that ends early is wrong_range.
    if (!request_.upload && b.done != request_.length) return wrong_range;
    return no_error;
}

}  // namespace storage

bool storage_start_transfer(storage_session& s, const storage::transfer_request& request) {
    storage::detail::clear_error(s);
    // A finished transfer is replaced below; destroying it joins a thread that has already ended.
    if (s.transfer && s.transfer->running()) {
        storage::detail::fail(s, storage::transfer_running, "transfer");
        return false;
    }
    // Rejects an empty range, an offset + length that overflows 64 bits, and an upload range that
    // ends past total.
    if (request.length == 0 || request.offset > UINT64_MAX - request.length ||
        (request.upload && request.offset + request.length > request.total)) {
        storage::detail::fail(s, storage::argument_too_long, "transfer");
        return false;
    }
    s.transfer = std::make_unique<storage::transfer>(s, request);
    return true;
}

bool storage_wait_transfer(storage_session& s, std::chrono::milliseconds limit) {
    // No transfer at all counts as ended.
    if (!s.transfer) return true;
    if (!s.transfer->wait(limit)) return false;
    storage::detail::clear_error(s);
    // A zero result leaves the session's error cleared.
    if (const std::uint32_t result = s.transfer->result()) storage::detail::fail(s, result, "transfer");
    return true;
}

void storage_stop_transfer(storage_session& s) {
    if (s.transfer) s.transfer->stop();
}
