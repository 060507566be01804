/*
 * Carries out one request and reply with the service over a fresh TCP connection. It resolves the
 * host, connects without blocking and sends the whole request. It then reads the 320-byte reply
 * header and exactly the data length that header announces. Each step waits through poll for at
 * most the given wait, so a whole exchange can take several times that long. The result holds
 * either an error code (an errno or timed_out) or the decoded header with its data.
 */
#include "service/remote/storage_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "platform/unique_fd.hpp"
#include "service/remote/storage_errors.hpp"

namespace storage {

namespace {

struct addrinfo_deleter {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// The address to connect to, or an errno.
std::uint32_t resolve(const std::string& host, std::uint16_t port, sockaddr_storage& out, socklen_t& len) {
    std::memset(&out, 0, sizeof out);
    sockaddr_in v4{};
    // A dotted IPv4 literal skips name lookup entirely.
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&out, &v4, sizeof v4);
        len = sizeof v4;
        return 0;
    }
    addrinfo hints{};  // any address family
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) return EHOSTUNREACH;
    std::unique_ptr<addrinfo, addrinfo_deleter> list(found);
    std::vector<const addrinfo*> choices;
    for (const addrinfo* a = found; a; a = a->ai_next)
        if (a->ai_addrlen <= sizeof out) choices.push_back(a);
    if (choices.empty()) return EHOSTUNREACH;
    // One address is picked at random among the results, spreading connections over a host's
    // addresses; the engine is seeded once per thread.
    thread_local std::mt19937 engine{std::random_device{}()};
    const addrinfo* pick = choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(engine)];
    std::memcpy(&out, pick->ai_addr, pick->ai_addrlen);
    len = pick->ai_addrlen;
    return 0;
}

// Waits for events on fd; 0 when they came, timed_out or an errno otherwise.
std::uint32_t wait_for(int fd, short events, std::chrono::milliseconds wait) {
    pollfd p{fd, events, 0};
    for (;;) {
        // After an EINTR the full wait starts again, so signals can lengthen the total wait.
        const int n = poll(&p, 1, static_cast<int>(wait.count()));
        if (n > 0) return 0;
        if (n == 0) return timed_out;
        if (errno != EINTR) return static_cast<std::uint32_t>(errno);
    }
}

std::uint32_t connect_to(int fd, const sockaddr_storage& addr, socklen_t len, std::chrono::milliseconds wait) {
    // The socket is non-blocking, so connect normally returns EINPROGRESS. Writability then means
    // the attempt finished, and SO_ERROR tells whether it succeeded.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return 0;
    if (errno != EINPROGRESS) return static_cast<std::uint32_t>(errno);
    if (const auto e = wait_for(fd, POLLOUT, wait)) return e;
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) return static_cast<std::uint32_t>(errno);
    return static_cast<std::uint32_t>(so_error);
}

std::uint32_t send_all(int fd, std::span<const std::uint8_t> bytes, std::chrono::milliseconds wait) {
    while (!bytes.empty()) {
        if (const auto e = wait_for(fd, POLLOUT, wait)) return e;
        // MSG_NOSIGNAL makes a closed connection give EPIPE instead of raising SIGPIPE. A partial
        // send just advances the span.
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return static_cast<std::uint32_t>(errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

std::uint32_t receive_all(int fd, std::span<std::uint8_t> into, std::chrono::milliseconds wait) {
    while (!into.empty()) {
        if (const auto e = wait_for(fd, POLLIN, wait)) return e;
        const ssize_t n = recv(fd, into.data(), into.size(), 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return static_cast<std::uint32_t>(errno);
        }
        // The service closed before the announced bytes arrived.
        if (n == 0) return ECONNRESET;
        into = into.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

exchange_result exchange(const std::string& host, std::uint16_t port, std::span<const std::uint8_t> request,
                         std::chrono::milliseconds wait) {
    exchange_result out;
    sockaddr_storage addr;
    socklen_t len = 0;
    if ((out.error = resolve(host, port, addr, len))) return out;
    // SOCK_NONBLOCK is what lets connect_to and the send and receive loops bound every step with
    // poll.
    platform::unique_fd fd(socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        out.error = static_cast<std::uint32_t>(errno);
        return out;
    }
    if ((out.error = connect_to(fd.get(), addr, len, wait))) return out;
    if ((out.error = send_all(fd.get(), request, wait))) return out;

    std::vector<std::uint8_t> head(header_size);
    if ((out.error = receive_all(fd.get(), head, wait))) return out;
    const auto reply = decode_header(head);
    // Any result other than result_success (4096) counts as a protocol error. A length over
    // max_reply_data is refused before resize allocates for it.
    if (!reply || reply->result != result_success || reply->data_length > max_reply_data) {
        out.error = EPROTO;
        return out;
    }
    out.reply = *reply;
    out.data.resize(reply->data_length);
    // On a failed or short read the data are cleared, so the caller gets the error and no partial
    // data.
    if ((out.error = receive_all(fd.get(), out.data, wait))) out.data.clear();
    return out;
}

}  // namespace storage
