/*
 * Socket helpers for loopback tests. free_loopback_port lets the kernel pick a port and returns it
 * after closing the socket. wait_for_listener retries connects until a deadline. loopback_http_get
 * sends one HTTP/1.0 GET and reads until the server closes. fd_guard closes each socket on every
 * return or throw.
 */
#include "tests/support/free_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// Closes fd when it leaves scope; a negative fd from a failed socket call is skipped.
struct fd_guard {
    int fd;
    ~fd_guard() { if (fd >= 0) ::close(fd); }
};

sockaddr_in loopback(const std::string& host, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + host);
    return a;
}

}  // namespace

std::uint16_t free_loopback_port() {
    fd_guard s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) throw std::runtime_error("socket failed");
    // Port 0 asks bind for any free port; getsockname then reads back which one it got.
    sockaddr_in a = loopback("127.0.0.1", 0);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("bind failed");
    socklen_t len = sizeof a;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("getsockname failed");
    return ntohs(a.sin_port);
}

bool wait_for_listener(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    const sockaddr_in a = loopback(host, port);
    for (;;) {
        // Each try uses a fresh socket rather than one whose connect failed. The deadline is
        // checked after the attempt, so a zero time-out still tries once.
        fd_guard s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (s.fd >= 0 && ::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
            return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string loopback_http_get(std::uint16_t port, const std::string& target, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    const sockaddr_in a = loopback("127.0.0.1", port);
    fd_guard s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    // connect blocks without the time-out; only the reading below is bounded by it.
    if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return {};
    std::string answer;
    for (;;) {
        // One deadline covers all reads: for example, with 1000 ms given and 300 ms already spent,
        // the next poll gets 700 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{s.fd, POLLIN, 0};
        // Running out of time returns empty, even when part of the answer has arrived.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return {};
        char buf[4096];
        const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n < 0) return {};
        if (n == 0) return answer;  // HTTP/1.0: the server closes after the answer
        answer.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace testsupport
