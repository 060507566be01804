#include "fake_ftp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace {

// The address is zero-initialized, so port 0 lets the system pick a free port, which getsockname
// then reads back into port.
platform::unique_fd listen_on_loopback(std::uint16_t& port) {
    platform::unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), 16) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("fake_ftp_server: listen");
    port = ntohs(a.sin_port);
    return s;
}

// Loops because send may write only part of the text, and gives up silently on an error or a
// closed peer. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void send_all(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

// Accepts one connection unless stop is set first or wait_ms (-1: no bound) passes.
platform::unique_fd accept_one(int listener, platform::event& stop, int wait_ms) {
    // The stop event's fd is polled along with the listener, so setting stop wakes the wait.
    pollfd p[2] = {{listener, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(p, 2, wait_ms);
        // A signal restarts the wait with the full wait_ms again.
        if (ready < 0 && errno == EINTR) continue;
        // A timeout, a poll error or stop all give an empty fd; stop wins even when a connection
        // is ready at the same time.
        if (ready <= 0 || (p[1].revents & POLLIN)) return {};
        return platform::unique_fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
}

// A client's data connection after its transfer command: one that never comes ends the session.
constexpr int data_connection_wait_ms = 10000;

}  // namespace

fake_ftp_server::fake_ftp_server(std::size_t bytes_before_stall, std::string pwd_reply)
    : bytes_before_stall_(bytes_before_stall), pwd_reply_(std::move(pwd_reply)) {
    listener_ = listen_on_loopback(port_);
    // The accept loop is the first thread in threads_. Serving threads are appended under lock_
    // because the destructor takes threads from the same vector.
    threads_.emplace_back([this] {
        for (;;) {
            // Sessions come whenever the drive wants one, however long it was idle before: a
            // server that stopped taking them would look like one that does not answer.
            platform::unique_fd c = accept_one(listener_.get(), stop_, -1);
            // The wait has no bound, so an empty fd here means stop was set or poll failed.
            if (!c) return;
            const int fd = c.get();
            {
                std::lock_guard guard(lock_);
                // The socket moves into held_ so it stays open past this iteration; the serving
                // thread gets only the raw fd.
                held_.push_back(std::move(c));
                threads_.emplace_back([this, fd] { serve(fd); });
            }
        }
    });
}

// Sets stop so every poll returns, then takes threads one at a time under lock_ and joins each
// outside it, so the accept thread can still append while it finishes.
fake_ftp_server::~fake_ftp_server() {
    stop_.set();
    for (;;) {
        std::thread t;
        {
            std::lock_guard guard(lock_);
            // Ends only when no thread is left, including any appended while an earlier join was
            // waiting.
            if (threads_.empty()) break;
            t = std::move(threads_.back());
            threads_.pop_back();
        }
        t.join();
    }
}

std::vector<std::string> fake_ftp_server::commands() {
    std::lock_guard guard(lock_);
    return commands_;
}

void fake_ftp_server::set_listing(chunk_source source) { listing_ = std::move(source); }

void fake_ftp_server::set_folder_listing(const std::string& folder, source_maker make) {
    folder_listings_[folder] = std::move(make);
}

void fake_ftp_server::set_cwd_stream(const std::string& folder, source_maker make) {
    cwd_streams_[folder] = std::move(make);
}

void fake_ftp_server::set_pwd_stream(chunk_source source) { pwd_stream_ = std::move(source); }

void fake_ftp_server::set_passive_reply(std::string reply) { passive_reply_ = std::move(reply); }

// Sends every chunk the source yields until it returns false. Returns true when the source ran dry
// and false when stop or a send error cut the stream short.
bool fake_ftp_server::stream(int fd, const chunk_source& source) {
    std::string chunk;
    while (!stop_.is_set() && source(chunk)) {
        std::size_t at = 0;
        while (at < chunk.size()) {
            // A client that stops reading must not hold the server's end: the wait looks at the
            // stop event between tries.
            if (stop_.is_set()) return false;
            pollfd writable{fd, POLLOUT, 0};
            // Waits at most 100 ms for room, so the stop check runs at least that often.
            const int ready = ::poll(&writable, 1, 100);
            if (ready < 0 && errno != EINTR) return false;
            if (ready <= 0) continue;
            const ssize_t n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            // MSG_DONTWAIT makes send report EAGAIN instead of blocking when the room poll saw is
            // gone; those cases go back to poll.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
            // streamed_ counts every byte sent through stream, across all sessions.
            streamed_ += static_cast<std::uint64_t>(n);
        }
    }
    return true;
}

// Serves one control connection until the peer closes, stop is set, a stream fails or a data
// connection never comes; cwd and the data listener belong to this session.
void fake_ftp_server::serve(int control) {
    send_all(control, "220 fake\r\n");
    platform::unique_fd data_listener;
    std::string pending;
    std::string cwd = "/";
    for (;;) {
        pollfd p[2] = {{control, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        // Waits with no timeout on the control socket and the stop event.
        if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return;
        char buf[512];
        const ssize_t n = ::recv(control, buf, sizeof buf, 0);
        if (n <= 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
        // Handles every complete CRLF line in pending; a partial line waits for the next recv.
        for (std::size_t eol; (eol = pending.find("\r\n")) != std::string::npos;) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 2);
            // The verb is the text before the first space, so "LIST" and "LIST -a" share it; the
            // argument is taken from the line itself where needed.
            const std::string verb = line.substr(0, line.find(' '));
            {
                std::lock_guard guard(lock_);
                commands_.push_back(line);
            }
            if (verb == "USER") send_all(control, "331 password please\r\n");
            else if (verb == "PASS") send_all(control, "230 in\r\n");
            else if (verb == "PWD" && pwd_stream_) {
                if (!stream(control, pwd_stream_)) return;
            } else if (verb == "PWD") send_all(control, pwd_reply_ + "\r\n");
            else if (verb == "MKD") send_all(control, "257 made\r\n");
            else if (verb == "RMD" || verb == "DELE" || verb == "RNTO") send_all(control, "250 done\r\n");
            else if (verb == "RNFR") send_all(control, "350 go on\r\n");
            else if (verb == "CWD") {
                const std::string arg = line.size() > 4 ? line.substr(4) : std::string();
                // An absolute argument stays as it is and a relative one joins cwd with one slash:
                // from cwd /a, "b/" becomes /a/b once the trailing slash is dropped. An empty
                // argument becomes /.
                std::string to = arg.empty() || arg.front() == '/' ? arg : (cwd == "/" ? "" : cwd) + "/" + arg;
                if (to.size() > 1 && to.back() == '/') to.pop_back();
                if (to.empty()) to = "/";
                // A folder with a CWD stream gets that stream as its reply, and cwd does not
                // change.
                if (auto it = cwd_streams_.find(to); it != cwd_streams_.end()) {
                    if (!stream(control, it->second())) return;
                } else {
                    cwd = to;
                    send_all(control, "250 ok\r\n");
                }
            } else if (verb == "TYPE") send_all(control, "200 ok\r\n");
            else if (verb == "SIZE") send_all(control, "213 100000000\r\n");
            else if (verb == "REST") send_all(control, "350 restarting\r\n");
            else if (verb == "EPSV" && !passive_reply_.empty()) send_all(control, "500 not understood\r\n");
            else if (verb == "PASV" && !passive_reply_.empty()) send_all(control, passive_reply_ + "\r\n");
            else if (verb == "EPSV") {
                std::uint16_t data_port = 0;
                // Each EPSV replaces the session's data listener with a new one on a fresh port.
                data_listener = listen_on_loopback(data_port);
                send_all(control, "229 Entering Extended Passive Mode (|||" + std::to_string(data_port) + "|)\r\n");
            } else if (verb == "RETR" && data_listener) {
                send_all(control, "150 here it comes\r\n");
                // Waits up to data_connection_wait_ms for the client's data connection; if none
                // comes, the session ends.
                platform::unique_fd data = accept_one(data_listener.get(), stop_, data_connection_wait_ms);
                if (!data) return;
                send_all(data.get(), std::string(bytes_before_stall_, 'x'));
                // Neither more data nor an answer: the transfer hangs from here on.
                {
                    std::lock_guard guard(lock_);
                    // The data socket is kept open in held_, so the client sees neither more bytes
                    // nor a close.
                    held_.push_back(std::move(data));
                }
                // stalled_ lets a test wait until the transfer has reached its stall point.
                stalled_.set();
            } else if (verb == "LIST" && folder_list_replies_.contains(cwd)) {
                // A folder with a canned LIST reply answers on the control connection without any
                // data connection.
                send_all(control, folder_list_replies_.at(cwd) + "\r\n");
            } else if (verb == "LIST" && line.size() > 4 && !list_option_reply_.empty()) {
                // LIST with any argument gets list_option_reply_ when one is set.
                send_all(control, list_option_reply_ + "\r\n");
            } else if (verb == "LIST" && data_listener && (listing_ || !folder_listings_.empty())) {
                send_all(control, "150 listing\r\n");
                platform::unique_fd data = accept_one(data_listener.get(), stop_, data_connection_wait_ms);
                if (!data) return;
                // A set listing_ serves every folder; otherwise the cwd's source maker is used, or
                // an empty source that sends nothing.
                chunk_source source = listing_;
                if (!source) {
                    auto it = folder_listings_.find(cwd);
                    source = it != folder_listings_.end() ? it->second() : [](std::string&) { return false; };
                }
                const bool whole = stream(data.get(), source);
                // The data connection closes before the final reply, so the client sees the
                // listing's end first.
                data.reset();
                // 226 when the source ran dry, 426 when the stream stopped early.
                send_all(control, whole ? "226 done\r\n" : "426 aborted\r\n");
            } else {
                // Any other verb, and RETR or a plain LIST without an EPSV before it, gets 502.
                send_all(control, "502 not here\r\n");
            }
        }
    }
}
