/*
 * Sits between FTP clients and a server on loopback. The constructor binds a kernel-chosen port
 * and starts accept_loop, which gives each accepted client its own relay thread connected to
 * server_port. Each relay copies bytes both ways unchanged and splits the client's stream into
 * lines for note. It can also hold server replies back by the set delay. Counters and the command
 * list are shared under lock_. The eventfd stop_ is the single signal that ends every loop, and
 * the destructor joins the acceptor before the relays.
 */
#include "tests/support/ftp_command_tap.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace testsupport {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

ftp_command_tap::ftp_command_tap(std::uint16_t server_port) : server_port_(server_port) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!listener_ || !stop_) throw std::runtime_error("ftp_command_tap: socket");
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("ftp_command_tap: bind");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ftp_command_tap::~ftp_command_tap() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    // The acceptor is joined first, so no relay thread can be added while relays_ is swapped out
    // below.
    acceptor_.join();
    std::vector<std::thread> relays;
    {
        std::lock_guard guard(lock_);
        relays.swap(relays_);
    }
    for (std::thread& t : relays) t.join();
}

void ftp_command_tap::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents) return;
        platform::unique_fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        std::lock_guard guard(lock_);
        ++connections_;
        // The fd is released into the lambda as a plain int, because the relay thread owns it from
        // then on.
        relays_.emplace_back([this, fd = client.release()] { relay(platform::unique_fd(fd)); });
    }
}

void ftp_command_tap::relay(platform::unique_fd client) {
    platform::unique_fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(server_port_);
    // Returning closes the client through its unique_fd, so a client whose server cannot be
    // reached sees its connection end.
    if (!server || ::connect(server.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return;
    std::string pending;  // the client's text since its last line break
    char buffer[16384];
    for (;;) {
        pollfd fds[3] = {{stop_.get(), POLLIN, 0}, {client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) continue;
        if (fds[0].revents) return;
        for (int side = 1; side <= 2; ++side) {
            if (!fds[side].revents) continue;
            const int from = side == 1 ? client.get() : server.get();
            const int to = side == 1 ? server.get() : client.get();
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0) return;  // either side gone: both go
            if (side == 1) {
                pending.append(buffer, static_cast<std::size_t>(n));
                // Each complete line is noted and removed from pending, so a command split over
                // two recv calls is noted once, after both halves arrive.
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                    note(pending.substr(0, end));
            } else if (const std::int64_t delay = reply_delay_ms_; delay > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            }
            if (!send_all(to, buffer, static_cast<std::size_t>(n))) return;
        }
    }
}

void ftp_command_tap::note(const std::string& line) {
    // The line is cut at '\r' and the verb at the first space; "retr a.txt\r" is stored as "RETR
    // a.txt", and any PASS line as "PASS" alone.
    const std::string text = line.substr(0, line.find('\r'));
    std::string verb = text.substr(0, text.find(' '));
    std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
    std::lock_guard guard(lock_);
    commands_.push_back(verb == "PASS" ? verb : verb + text.substr(verb.size()));
}

int ftp_command_tap::count(const std::string& verb) {
    std::lock_guard guard(lock_);
    return static_cast<int>(std::count_if(commands_.begin(), commands_.end(), [&](const std::string& c) {
        // A command counts only when it is exactly verb, or verb followed by a space, so
        // count("RE") does not count "REST".
        return c.compare(0, verb.size(), verb) == 0 && (c.size() == verb.size() || c[verb.size()] == ' ');
    }));
}

int ftp_command_tap::connections() {
    std::lock_guard guard(lock_);
    return connections_;
}

std::string ftp_command_tap::transcript() {
    std::lock_guard guard(lock_);
    std::string all;
    for (const std::string& c : commands_) all += c + "\n";
    return all;
}

void ftp_command_tap::clear() {
    std::lock_guard guard(lock_);
    commands_.clear();
    // Relays for connections still open keep running, so commands they send after this are counted
    // again from zero.
    connections_ = 0;
}

}  // namespace testsupport
