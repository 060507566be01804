/*
 * Gives an HTTP session's connections a socket send time-out without access to their sockets.
 * bound_http_sends puts a heap send_deadline behind the session's status notifier. The notifier
 * records the peer address when a connect starts. When the connection stands, it scans every
 * descriptor in /proc/self/fd and gives the time-out to sockets whose peer matches and that have
 * none. A destroy hook frees the state with the session.
 */
#include "service/remote/http_send_deadline.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <ne_request.h>
#include <ne_session.h>
#include <ne_socket.h>

#include <charconv>
#include <cstddef>
#include <cstring>

namespace {

// raw_size is 4 or 16 and tells how many bytes of raw are the peer address; these bytes are
// compared directly against sin_addr or sin6_addr.
struct send_deadline {
    std::uint16_t port = 0;
    int seconds = 0;
    std::size_t raw_size = 0;  // 0: no connect under way
    unsigned char raw[16] = {};
};

// Whether peer is address on port.
bool peer_is(const sockaddr_storage& peer, const unsigned char* address, std::size_t raw_size, std::uint16_t port) {
    // The family must agree with the recorded size, so an IPv6 peer never matches a 4-byte
    // address.
    if (peer.ss_family == AF_INET && raw_size == 4) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        return ntohs(v4.sin_port) == port && std::memcmp(&v4.sin_addr, address, 4) == 0;
    }
    if (peer.ss_family == AF_INET6 && raw_size == 16) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        return ntohs(v6.sin6_port) == port && std::memcmp(&v6.sin6_addr, address, 16) == 0;
    }
    return false;
}

void set_on(int fd, const unsigned char* address, std::size_t raw_size, std::uint16_t port, int seconds) {
    struct stat st {};
    // The descriptor directory also lists files, pipes and the directory itself; only sockets go
    // on.
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    // Sockets that are not connected fail getpeername and are skipped.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return;
    if (!peer_is(peer, address, raw_size, port)) return;
    timeval current{};
    socklen_t current_len = sizeof current;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &current, &current_len) != 0) return;
    // A socket that already has a send time-out keeps it, whether it came from elsewhere or from
    // an earlier pass.
    if (current.tv_sec != 0 || current.tv_usec != 0) return;
    const timeval wanted{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wanted, sizeof wanted);
}

// Sets the send time-out on the process's connected sockets whose peer is address on port and that
// have none yet: the connection just made, and at worst another one to the same server.
void bound_sends_to(const unsigned char* address, std::size_t raw_size, std::uint16_t port, int seconds) {
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return;
    const int own = dirfd(fds);
    while (const dirent* e = readdir(fds)) {
        int fd = -1;
        const char* end = e->d_name + std::strlen(e->d_name);
        // Only names that parse as a number to their end are used, so "." and ".." are skipped.
        // The directory's own descriptor is excluded too.
        if (std::from_chars(e->d_name, end, fd).ptr != end || fd < 0 || fd == own) continue;
        set_on(fd, address, raw_size, port, seconds);
    }
    closedir(fds);
}

// A connecting event without an address leaves raw_size at 0, so the following connected event
// does nothing.
void on_status(void* userdata, ne_session_status status, const ne_session_status_info* info) {
    auto* d = static_cast<send_deadline*>(userdata);
    if (status == ne_status_connecting) {
        d->raw_size = 0;
        if (!info || !info->ci.address) return;
        // Any address type other than IPv6 is taken as IPv4, 4 bytes.
        d->raw_size = ne_iaddr_typeof(info->ci.address) == ne_iaddr_ipv6 ? 16 : 4;
        ne_iaddr_raw(info->ci.address, d->raw);
    } else if (status == ne_status_connected && d->raw_size != 0) {
        bound_sends_to(d->raw, d->raw_size, d->port, d->seconds);
        // Cleared after one use, so a connected event without a new connecting event changes no
        // socket.
        d->raw_size = 0;
    }
}

// Frees the state that bound_http_sends allocated; it runs when the session is destroyed.
void forget(void* userdata) { delete static_cast<send_deadline*>(userdata); }

}  // namespace

void bound_http_sends(ne_session_s* session, std::uint16_t port, int seconds) {
    // Each call allocates its own state, which lives until the session is destroyed.
    auto* d = new send_deadline;
    d->port = port;
    d->seconds = seconds;
    ne_set_notifier(session, on_status, d);
    ne_hook_destroy_session(session, forget, d);
}
