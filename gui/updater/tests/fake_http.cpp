/*
 * Runs a test HTTP server on loopback. The constructor binds a listening socket, learns its port
 * and starts serve() on its own thread. serve() accepts connections and gives each one a thread
 * running handle(). handle() reads the request head, takes the path, counts it and sends the bytes
 * set for that path, or a 404. answers_ and counts_ are shared between the test thread and the
 * connection threads under mu_, and stop_, set by the destructor, ends the accept, read and stall
 * loops.
 */
#include "gui/updater/tests/fake_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace updater::test {

fake_http::fake_http()
{
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads back
    // which, and no fixed port is needed.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("fake_http: cannot listen");
    port_ = ntohs(addr.sin_port);
    // The thread starts only after the socket listens and port_ is known, so url() is usable as
    // soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
}

fake_http::~fake_http()
{
    // stop_ must be set before the join, because serve() and each handle() only leave their loops
    // once they see it; a stalling answer is released only here.
    stop_ = true;
    thread_.join();
    ::close(listener_);
}

void fake_http::set(const std::string& path, answer a)
{
    std::lock_guard g(mu_);
    // Replaces any earlier answer for the path; a connection already being served keeps the copy
    // it took.
    answers_[path] = std::move(a);
}

fake_http::answer fake_http::ok(const std::string& body)
{
    return { "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body };
}

std::string fake_http::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

int fake_http::requests(const std::string& path) const
{
    std::lock_guard g(mu_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

void fake_http::serve()
{
    std::vector<std::thread> connections;
    while (!stop_) {
        pollfd p { listener_, POLLIN, 0 };
        // A 50 ms poll rather than a blocking accept lets the loop notice stop_ soon after the
        // destructor sets it.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) connections.emplace_back([this, fd] { handle(fd); });
    }
    // Connection threads are joined only after the accept loop ends, so the destructor waits for
    // every stalled answer to notice stop_.
    for (auto& t : connections) t.join();
}

void fake_http::handle(int fd)
{
    std::string request;
    char buf[1024];
    // Reads only up to the blank line that ends the head; end of stream or an error stops early
    // and the path is parsed from what arrived.
    while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    const auto first = request.find(' ');
    const auto second = request.find(' ', first + 1);
    // For "GET /UPDATE/file HTTP/1.1" the spaces are at 3 and 16, giving substr(4, 12) =
    // "/UPDATE/file"; a request with no space counts under the empty path.
    const std::string path = first == std::string::npos ? "" : request.substr(first + 1, second - first - 1);
    answer a { "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found" };
    {
        std::lock_guard g(mu_);
        ++counts_[path];
        // The answer is copied under the lock so that sending, which may block, happens outside
        // it.
        if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
    }
    for (std::size_t done = 0; done < a.bytes.size();) {
        // MSG_NOSIGNAL makes a client that has already hung up an error here instead of a SIGPIPE
        // to the test process; the loop continues after partial sends.
        ssize_t n = ::send(fd, a.bytes.data() + done, a.bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    while (a.stall && !stop_) ::usleep(20000);
    ::close(fd);
}

} // namespace updater::test
