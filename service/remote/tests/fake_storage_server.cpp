/*
 * Runs the fake storage service. An acceptor thread starts a worker per connection, and each
 * worker reads exactly one request (a fixed-size header plus at most 4096 bytes of data), records
 * it, answers once or stalls, then closes. The data is split into the stamp's payload, which ends
 * after the second escape byte and up to ten digits, and the command's own bytes; the stamp is
 * rebuilt from the password and compared. answer, run under lock_, picks the reply from the
 * command's behaviour and the shares, space text and entries the test set. The destructor sets
 * stopping_, shuts down open sockets and the listener, wakes stalled workers and joins every
 * thread.
 */
#include "service/remote/tests/fake_storage_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "platform/bytes.hpp"
#include "service/remote/storage_auth.hpp"

namespace {

// Returns false if the peer closes or errs before n bytes arrive; bytes already read stay in the
// buffer.
bool read_exact(int fd, std::uint8_t* into, std::size_t n) {
    while (n > 0) {
        const ssize_t got = recv(fd, into, n, 0);
        if (got <= 0) return false;
        into += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// from_chars leaves v unmodified when the text has no leading digit or is out of range, so those
// cases give 0.
std::uint32_t ten_digits(std::string_view text) {
    std::uint32_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

// Makes the stamp again from the numbers the request carries: only the password's holder can
// have made one that matches.
bool stamp_matches(const std::string& token, const std::string& payload, const std::string& password,
                   std::string& user) {
    const auto first_esc = payload.find('\x1b');
    const auto last_esc = payload.rfind('\x1b');
    // The payload needs at least two escape bytes: the user is everything before the first, the
    // time's digits everything after the last.
    if (token.size() != storage::token_size || first_esc == std::string::npos || first_esc == last_esc) return false;
    user = payload.substr(0, first_esc);
    std::int64_t seconds = 0;
    const std::string when = payload.substr(last_esc + 1);
    std::from_chars(when.data(), when.data() + when.size(), seconds);
    // The two numbers make_stamp takes besides user, password and time are read back from the
    // token, ten characters at offsets 20 and 31; a match needs both token and payload identical
    // to the rebuilt ones.
    const auto again = storage::make_stamp(user, password, static_cast<std::time_t>(seconds),
                                           ten_digits(std::string_view(token).substr(20, 10)),
                                           ten_digits(std::string_view(token).substr(31, 10)));
    return again.token == token && again.payload == payload;
}

std::vector<std::uint8_t> reply_header(std::uint32_t command, std::uint32_t result, std::uint32_t length) {
    storage::header h;
    h.command = command;
    h.result = result;
    h.data_length = length;
    return *storage::encode_header(h);
}

}  // namespace

fake_storage_server::fake_storage_server(std::string password) : password_(std::move(password)) {
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Loopback with port 0, so the kernel picks a free port, read back by getsockname.
    if (!listener_ || bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_.get(), 16) != 0 || getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("fake storage server: cannot listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

fake_storage_server::~fake_storage_server() {
    {
        std::lock_guard hold(lock_);
        stopping_ = true;
        // Shutdown, not close, wakes workers blocked in recv; each worker closes its own fd.
        for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    // Wakes workers held in a stall so they can close and be joined.
    stopped_cv_.notify_all();
    shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    for (auto& w : workers_) w.join();
}

void fake_storage_server::set_shares(std::vector<storage::share_record> shares) {
    std::lock_guard hold(lock_);
    shares_ = std::move(shares);
}

void fake_storage_server::set_space(std::string text) {
    std::lock_guard hold(lock_);
    space_ = std::move(text);
}

void fake_storage_server::set_entries(std::vector<storage::entry> entries) {
    std::lock_guard hold(lock_);
    entries_ = std::move(entries);
}

void fake_storage_server::set_behaviour(std::uint32_t command, behaviour b) {
    std::lock_guard hold(lock_);
    behaviours_[command] = b;
}

std::vector<fake_storage_server::request> fake_storage_server::requests() {
    std::lock_guard hold(lock_);
    return requests_;
}

std::size_t fake_storage_server::count(std::uint32_t command) {
    std::lock_guard hold(lock_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const request& r) { return r.head.command == command; }));
}

void fake_storage_server::accept_loop() {
    for (;;) {
        const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard hold(lock_);
        // An accept error outside shutdown is retried; during shutdown it ends the loop.
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        if (stopping_) {
            close(fd);
            return;
        }
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void fake_storage_server::serve(int fd) {
    std::vector<std::uint8_t> head(storage::header_size);
    request r;
    std::vector<std::uint8_t> reply;
    behaviour b = behaviour::answer;
    if (read_exact(fd, head.data(), head.size())) {
        const auto h = storage::decode_header(head);
        // data_length is capped at 4096: a header announcing 10000 bytes has only its first 4096
        // read, the rest left unread.
        std::vector<std::uint8_t> data(h ? std::min<std::uint32_t>(h->data_length, 4096) : 0);
        if (h && read_exact(fd, data.data(), data.size())) {
            r.head = *h;
            // magic_ok needs storage::magic at header byte 56 and every byte from 67 through 183
            // zero.
            r.magic_ok = std::memcmp(head.data() + 56, storage::magic, sizeof storage::magic) == 0 &&
                         std::all_of(head.begin() + 67, head.begin() + 184, [](std::uint8_t c) { return c == 0; });
            // The payload ends with the time's digits; the command's own bytes follow.
            std::string payload(data.begin(), data.end());
            // For data "u\x1bA\x1b1234567890xyz", the second escape is at 3, ten digits follow,
            // extra becomes "xyz" and payload is cut to its first 14 bytes.
            std::size_t end = payload.find('\x1b');
            if (end != std::string::npos) end = payload.find('\x1b', end + 1);
            if (end != std::string::npos) {
                std::size_t digits = 0;
                // Counting stops at ten digits, so digits further on belong to the command's
                // bytes.
                while (digits < 10 && end + 1 + digits < payload.size() && std::isdigit(static_cast<unsigned char>(payload[end + 1 + digits])))
                    ++digits;
                r.extra.assign(data.begin() + static_cast<std::ptrdiff_t>(end + 1 + digits), data.end());
                payload.resize(end + 1 + digits);
            }
            // With fewer than two escapes nothing is split: extra stays empty and stamp_matches
            // fails.
            r.stamp_ok = stamp_matches(h->token, payload, password_, r.user);
            std::lock_guard hold(lock_);
            requests_.push_back(r);
            // The behaviour is read under the same lock as answer, so a concurrent set_behaviour
            // cannot split the two.
            if (auto it = behaviours_.find(h->command); it != behaviours_.end()) b = it->second;
            reply = answer(r);
        }
    }
    // With an unreadable header reply is empty and behaviour stays answer, so nothing is written
    // and the connection just closes.
    if (b == behaviour::stall) {
        std::unique_lock hold(lock_);
        // A stall holds the connection open until the destructor sets stopping_.
        stopped_cv_.wait(hold, [this] { return stopping_; });
    } else {
        write_all(fd, reply);
    }
    std::lock_guard hold(lock_);
    // Removed from open_fds_ under the lock before close, so the destructor never shuts down a
    // reused number.
    std::erase(open_fds_, fd);
    close(fd);
}

// Called under the lock.
std::vector<std::uint8_t> fake_storage_server::answer(const request& r) {
    const std::uint32_t command = r.head.command;
    const auto it = behaviours_.find(command);
    const behaviour b = it == behaviours_.end() ? behaviour::answer : it->second;
    // A refusal, a bad stamp or bad magic all get result 4097 with no data, ahead of every other
    // behaviour.
    if (b == behaviour::refuse || !r.stamp_ok || !r.magic_ok) return reply_header(command, 4097, 0);
    if (b == behaviour::no_data) return reply_header(command, storage::result_success, 0);

    platform::byte_writer data;
    if (command == storage::cmd_share_list) {
        // lying_count announces 5 extra shares: two shares set gives a count of 7.
        data.u32_be(static_cast<std::uint32_t>(shares_.size() + (b == behaviour::lying_count ? 5 : 0)));
        for (const auto& s : shares_) data.bytes(*storage::encode_share(s));
    } else if (command == storage::cmd_space) {
        // The space text is sent as raw bytes with no count in front.
        data.bytes(platform::as_bytes(space_));
    } else if (command == storage::cmd_entry_list) {
        // For the entry list, lying_count adds one to the count.
        data.u32_be(static_cast<std::uint32_t>(entries_.size() + (b == behaviour::lying_count ? 1 : 0)));
        for (const auto& e : entries_) data.bytes(e);
    }
    // A reply that promises more than it sends, then ends the connection.
    const std::uint32_t announced = static_cast<std::uint32_t>(data.size() + (b == behaviour::short_data ? 100 : 0));
    auto out = reply_header(command, storage::result_success, announced);
    out.insert(out.end(), data.data().begin(), data.data().end());
    return out;
}
