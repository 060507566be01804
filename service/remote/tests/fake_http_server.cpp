/*
 * Runs the scripted HTTP server. The constructor binds and listens, then starts an acceptor thread
 * that gives each accepted connection its own thread running serve. serve parses each request head
 * and, unless bodies are left unread, reads Content-Length bytes of body. It records the request
 * under lock_ and hands it to the script, then loops for the next request on the same connection
 * until the script returns false or the peer closes. The destructor sets stopping_ and shuts down
 * every open socket so blocked recv and accept calls return, wakes pause waiters, then joins all
 * threads.
 */
#include "fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

fake_http_server::fake_http_server(const std::string& ip, std::uint16_t port, script s)
    : ip_(ip), script_(std::move(s)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a fixed port be bound again right after an earlier server on it closed.
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("fake server cannot listen on " + ip + ":" + std::to_string(port));
    }
    // With port 0 the kernel chooses the port; getsockname reads back the one actually bound so
    // port() reports it.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

fake_http_server::~fake_http_server() {
    {
        // Client sockets are shut down, not closed: a serve thread blocked in recv gets 0 and
        // closes its own descriptor, so no fd is closed twice.
        std::lock_guard guard(lock_);
        stopping_ = true;
        for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stop_cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    // Only the acceptor appends to threads_, and it has been joined, so the vector no longer
    // changes here.
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
}

std::vector<fake_http_server::request> fake_http_server::requests() {
    std::lock_guard guard(lock_);
    return requests_;
}

std::size_t fake_http_server::count(const std::string& method) {
    std::lock_guard guard(lock_);
    return std::size_t(std::count_if(requests_.begin(), requests_.end(),
                                     [&](const request& r) { return r.method == method; }));
}

bool fake_http_server::pause(int ms) {
    std::unique_lock guard(lock_);
    // wait_for with a predicate returns the predicate's value: true on shutdown, which pause turns
    // into false; a full wait returns true.
    return !stop_cv_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void fake_http_server::send_all(int fd, const std::string& data) {
    std::size_t at = 0;
    while (at < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += std::size_t(n);
    }
}

std::string fake_http_server::response(int status, const std::string& reason, const std::string& body,
                                       const std::string& extra_headers) {
    // response(200, "OK", "hi") gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
    // extra_headers go before the blank line, so each must end in its own \r\n.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra_headers + "\r\n" + body;
}

void fake_http_server::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // stopping_ is checked under the lock, so every fd pushed here predates the destructor's
        // shutdown pass; one accepted later is closed instead.
        std::lock_guard guard(lock_);
        if (fd < 0 || stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        client_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void fake_http_server::serve(int fd) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        std::size_t end;
        // The buffer may already hold a following request that came with the last one, so it is
        // searched before any recv.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) goto done;
            buffer.append(chunk, std::size_t(n));
        }
        {
            request req;
            const std::string head = buffer.substr(0, end);
            buffer.erase(0, end + 4);
            std::size_t line_end = head.find("\r\n");
            const std::string first = head.substr(0, line_end);
            // For "GET /x HTTP/1.1", sp1 is 3 and sp2 is 6, so the target is substr(4, 2), "/x".
            const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
            req.method = first.substr(0, sp1);
            req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
            // line_end points at the \r\n before each header line; the last line has no \r\n after
            // it (the blank line was cut off), so next is npos and it runs to the end of head.
            while (line_end != std::string::npos) {
                const std::size_t next = head.find("\r\n", line_end + 2);
                const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos
                                                                                            : next - line_end - 2);
                const auto colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string name = line.substr(0, colon);
                    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                    std::string value = line.substr(colon + 1);
                    // Only leading spaces are trimmed, and a repeated header name keeps its last
                    // value.
                    value.erase(0, value.find_first_not_of(' '));
                    req.headers[name] = value;
                }
                line_end = next;
            }
            // With bodies unread, length is 0: any body bytes stay in buffer and are parsed as the
            // start of the next head.
            const std::size_t length = bodies_unread_ || req.header("content-length").empty()
                                           ? 0
                                           : std::stoull(req.header("content-length"));
            while (buffer.size() < length) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) goto done;
                buffer.append(chunk, std::size_t(n));
            }
            req.body = buffer.substr(0, length);
            buffer.erase(0, length);
            {
                std::lock_guard guard(lock_);
                // Recorded before the script runs, so the script or a test waiting on it already
                // sees this request in requests().
                requests_.push_back(req);
            }
            if (!script_(req, fd, *this)) goto done;
        }
    }
done:
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard guard(lock_);
    // The fd leaves client_fds_ under the lock before it is closed, so the destructor never shuts
    // down a number that may since have been reused.
    client_fds_.erase(std::remove(client_fds_.begin(), client_fds_.end(), fd), client_fds_.end());
    ::close(fd);
}
