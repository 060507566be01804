/*
 * Wraps Unix-domain SOCK_SEQPACKET sockets, so each send is one message and each receive returns
 * one whole message. message_pipe reads by first peeking the next message's length; a message
 * longer than the caller's buffer is received whole into rest_ and handed out in pieces by later
 * reads before the socket is read again. Sends gather several byte spans into one message and may
 * attach one descriptor, and receive keeps at most one received descriptor. message_pipe_server
 * binds a named socket, replaces a stale one left by a dead server, and on close removes the file
 * only while it is still the one it made.
 */
#include "platform/message_pipe.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace platform {
namespace {

std::error_code last_error() { return { errno, std::system_category() }; }

pipe_result failure(pipe_status status = pipe_status::error)
{
    // Only the error status carries errno; closed and would_block come with an empty code.
    return { status, 0, status == pipe_status::error ? last_error() : std::error_code {} };
}

bool to_address(const std::filesystem::path& path, sockaddr_un& addr, std::error_code& ec)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The path must leave room for the terminating zero that the memset put in sun_path; an empty
    // path is refused as well.
    if (text.empty() || text.size() >= sizeof addr.sun_path) {
        ec = std::make_error_code(std::errc::filename_too_long);
        return false;
    }
    std::memcpy(addr.sun_path, text.data(), text.size());
    return true;
}

bool poll_one(int fd, short events, int timeout_ms)
{
    pollfd p { fd, events, 0 };
    for (;;) {
        int n = ::poll(&p, 1, timeout_ms);
        // Positive means ready and zero means the timeout ran out; an interrupted poll starts over
        // with the full timeout.
        if (n >= 0) return n > 0;
        if (errno != EINTR) return false;
    }
}

// Every pipe carries messages up to max_pipe_message in one piece; the kernel caps SO_SNDBUF at
// wmem_max for ordinary users, so root forces it.
void size_send_buffer(int fd)
{
    // When forcing is not permitted the plain option is tried, which the kernel caps at its limit;
    // neither result is checked.
    int bytes = static_cast<int>(max_pipe_message * 2);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

} // namespace

message_pipe::message_pipe(int fd) : fd_(fd)
{
    if (fd_) size_send_buffer(fd_.get());
}

// rest_pos_ is zeroed in the source so it matches its emptied rest_; take_fds_ is copied.
message_pipe::message_pipe(message_pipe&& other) noexcept
    : fd_(std::move(other.fd_)),
      rest_(std::move(other.rest_)),
      rest_pos_(std::exchange(other.rest_pos_, 0)),
      take_fds_(other.take_fds_),
      received_fd_(std::move(other.received_fd_))
{
}

message_pipe& message_pipe::operator=(message_pipe&& other) noexcept
{
    if (this != &other) {
        fd_ = std::move(other.fd_);
        rest_ = std::move(other.rest_);
        rest_pos_ = std::exchange(other.rest_pos_, 0);
        take_fds_ = other.take_fds_;
        received_fd_ = std::move(other.received_fd_);
    }
    return *this;
}

message_pipe::~message_pipe() { close(); }

void message_pipe::close()
{
    // Any leftover message is dropped and the descriptor kept from the last message is closed
    // along with the socket.
    fd_.reset();
    rest_.clear();
    rest_pos_ = 0;
    received_fd_.reset();
}

message_pipe message_pipe::connect(const std::filesystem::path& path, std::error_code& ec)
{
    ec.clear();
    sockaddr_un addr;
    // Every failure returns an invalid pipe with ec set, and the local pipe closes whatever socket
    // it made.
    if (!to_address(path, addr, ec)) return {};
    message_pipe pipe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!pipe.valid()) {
        ec = last_error();
        return {};
    }
    while (::connect(pipe.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        ec = last_error();
        return {};
    }
    return pipe;
}

std::pair<message_pipe, message_pipe> message_pipe::pair()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::system_error(last_error(), "socketpair");
    return { message_pipe(fds[0]), message_pipe(fds[1]) };
}

void message_pipe::set_nonblocking(bool on)
{
    int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0) return;
    ::fcntl(fd_.get(), F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

std::error_code message_pipe::set_send_buffer(std::size_t bytes)
{
    int value = static_cast<int>(bytes);
    // The forced option needs privilege and the plain one is the fallback; only a failure of both
    // is reported.
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUFFORCE, &value, sizeof value) == 0) return {};
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &value, sizeof value) == 0) return {};
    return last_error();
}

pipe_result message_pipe::hand_out(std::span<std::uint8_t> buf)
{
    // Example: a 10-byte message read with a 4-byte buffer yields 4 with more_data, 4 with
    // more_data, then 2 with ok, after which rest_ is cleared so the next read goes to the socket.
    std::size_t left = rest_.size() - rest_pos_;
    std::size_t n = std::min(left, buf.size());
    std::memcpy(buf.data(), rest_.data() + rest_pos_, n);
    rest_pos_ += n;
    if (rest_pos_ < rest_.size()) return { pipe_status::more_data, n, {} };
    rest_.clear();
    rest_pos_ = 0;
    return { pipe_status::ok, n, {} };
}

pipe_result message_pipe::peek_size()
{
    // With a leftover, the size reported is what is still to be handed out, not the next message
    // on the socket.
    if (!rest_.empty()) return { pipe_status::ok, rest_.size() - rest_pos_, {} };
    for (;;) {
        // A zero-length peek with MSG_TRUNC returns the full length of the next message without
        // removing it; a return of 0 is taken as the peer having closed.
        ssize_t n = ::recv(fd_.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (n > 0) return { pipe_status::ok, static_cast<std::size_t>(n), {} };
        if (n == 0) return failure(pipe_status::closed);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return failure(pipe_status::would_block);
        if (errno == ECONNRESET) return failure(pipe_status::closed);
        return failure();
    }
}

pipe_result message_pipe::read(std::span<std::uint8_t> buf)
{
    if (!rest_.empty()) return hand_out(buf);
    pipe_result size = peek_size();
    if (size.status != pipe_status::ok) return size;
    // A message that fits is received straight into the caller's buffer.
    if (size.bytes <= buf.size()) {
        for (;;) {
            ssize_t n = receive(buf.data(), buf.size());
            if (n > 0) return { pipe_status::ok, static_cast<std::size_t>(n), {} };
            if (n == 0) return failure(pipe_status::closed);
            if (errno == EINTR) continue;
            if (errno == ECONNRESET) return failure(pipe_status::closed);
            return failure();
        }
    }
    // The message is longer than the caller's buffer: keep all of it and hand it out in pieces.
    rest_.resize(size.bytes);
    // rest_ was sized to the peeked length so the whole message comes in one recvmsg; it is then
    // cut to what arrived and the first piece handed out.
    for (;;) {
        ssize_t n = receive(rest_.data(), rest_.size());
        if (n > 0) {
            rest_.resize(static_cast<std::size_t>(n));
            return hand_out(buf);
        }
        rest_.clear();
        if (n == 0) return failure(pipe_status::closed);
        if (errno == EINTR) {
            // The buffer was cleared just above, so it is sized again before retrying.
            rest_.resize(size.bytes);
            continue;
        }
        if (errno == ECONNRESET) return failure(pipe_status::closed);
        return failure();
    }
}

pipe_result message_pipe::write(std::span<const std::uint8_t> message)
{
    for (;;) {
        // MSG_NOSIGNAL turns a send to a closed peer into EPIPE, reported as closed, instead of a
        // SIGPIPE.
        ssize_t n = ::send(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL);
        if (n >= 0) return { pipe_status::ok, static_cast<std::size_t>(n), {} };
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return failure(pipe_status::would_block);
        if (errno == EPIPE || errno == ECONNRESET) return failure(pipe_status::closed);
        return failure();
    }
}

pipe_result message_pipe::write(std::span<const std::span<const std::uint8_t>> parts)
{
    return send_parts(parts, MSG_NOSIGNAL);
}

pipe_result message_pipe::write_now(std::span<const std::span<const std::uint8_t>> parts)
{
    // MSG_DONTWAIT makes this one send non-blocking even on a blocking socket, giving would_block
    // when the send buffer is full.
    return send_parts(parts, MSG_NOSIGNAL | MSG_DONTWAIT);
}

pipe_result message_pipe::write_with_fd(std::span<const std::span<const std::uint8_t>> parts, int fd, bool wait)
{
    return send_parts(parts, wait ? MSG_NOSIGNAL : MSG_NOSIGNAL | MSG_DONTWAIT, fd);
}

ssize_t message_pipe::receive(void* buf, std::size_t size)
{
    // Cleared first, so received_fd_ only ever holds a descriptor that came with the latest
    // message.
    received_fd_.reset();
    iovec iov{buf, size};
    // Room for one descriptor's control message; MSG_CMSG_CLOEXEC marks each received descriptor
    // close-on-exec.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The count of ints in this control message, from its length less the header.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int got = -1;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            // Only the first descriptor is kept, and only when take_fds_ is set; every other one
            // is closed so that none stays open in this process.
            if (take_fds_ && i == 0 && !received_fd_)
                received_fd_.reset(got);
            else
                ::close(got);
        }
    }
    return n;
}

pipe_result message_pipe::send_parts(std::span<const std::span<const std::uint8_t>> parts, int flags, int fd)
{
    std::vector<iovec> iov;
    iov.reserve(parts.size());
    // Each span becomes one iovec, and sendmsg sends them in order as a single message.
    for (const auto& part : parts)
        iov.push_back({ const_cast<std::uint8_t*>(part.data()), part.size() });
    msghdr msg {};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // A negative fd sends no control data; otherwise the one descriptor goes as SCM_RIGHTS, and
    // the receiver gets its own descriptor for the same file.
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    for (;;) {
        ssize_t n = ::sendmsg(fd_.get(), &msg, flags);
        if (n >= 0) return { pipe_status::ok, static_cast<std::size_t>(n), {} };
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return failure(pipe_status::would_block);
        if (errno == EPIPE || errno == ECONNRESET) return failure(pipe_status::closed);
        return failure();
    }
}

bool message_pipe::wait_readable(int timeout_ms) const
{
    // A leftover message counts as readable without polling, since the socket may hold nothing
    // more.
    return !rest_.empty() || poll_one(fd_.get(), POLLIN, timeout_ms);
}

bool message_pipe::wait_writable(int timeout_ms) const { return poll_one(fd_.get(), POLLOUT, timeout_ms); }

peer_credentials message_pipe::peer() const
{
    ucred cred {};
    socklen_t len = sizeof cred;
    // The credentials are those the kernel recorded for the peer's process at connect time; on
    // failure an empty peer_credentials is returned.
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return {};
    return { cred.pid, cred.uid, cred.gid };
}

message_pipe_server::message_pipe_server(message_pipe_server&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), dev_(other.dev_), ino_(other.ino_)
{
}

message_pipe_server& message_pipe_server::operator=(message_pipe_server&& other) noexcept
{
    if (this != &other) {
        // Closing first may remove this server's own socket file before it takes over the other's.
        close();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
        dev_ = other.dev_;
        ino_ = other.ino_;
    }
    return *this;
}

message_pipe_server::~message_pipe_server() { close(); }

message_pipe_server message_pipe_server::listen(const std::filesystem::path& path, std::error_code& ec)
{
    ec.clear();
    sockaddr_un addr;
    if (!to_address(path, addr, ec)) return {};
    struct stat st;
    // lstat does not follow a symbolic link, so a link at the path counts as a non-socket.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            ec = std::make_error_code(std::errc::file_exists);
            return {};
        }
        // A socket nobody answers on is a leftover of a server that died; one that answers is in use.
        std::error_code probe;
        // A probe connection tells a live server from a stale file; the probe pipe is closed at
        // once.
        if (message_pipe::connect(path, probe).valid()) {
            ec = std::make_error_code(std::errc::address_in_use);
            return {};
        }
        ::unlink(path.c_str());
    }
    message_pipe_server server;
    // Non-blocking, so accept reports an empty queue at once instead of waiting.
    server.fd_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!server.fd_) {
        ec = last_error();
        return {};
    }
    if (::bind(server.fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ec = last_error();
        // The local server is destroyed with path_ still empty, so a failed bind never unlinks the
        // path.
        return {};
    }
    server.path_ = path;
    // Every local user may connect; the server learns who from the peer credentials.
    ::chmod(path.c_str(), 0666);
    // Device and inode identify this socket file, so close can later tell it apart from one
    // another server put at the same path.
    if (::lstat(path.c_str(), &st) == 0) {
        server.dev_ = st.st_dev;
        server.ino_ = st.st_ino;
    }
    if (::listen(server.fd_.get(), SOMAXCONN) != 0) {
        ec = last_error();
        // Here the file was made by this server, so close unlinks it.
        server.close();
        return {};
    }
    return server;
}

message_pipe message_pipe_server::accept(std::error_code& ec)
{
    ec.clear();
    for (;;) {
        int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // Accepted pipes are non-blocking and close-on-exec; an aborted connection is skipped and
        // the next one is tried.
        if (fd >= 0) return message_pipe(fd);
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // An empty queue returns an invalid pipe with ec clear; any other failure sets ec.
        if (errno != EAGAIN && errno != EWOULDBLOCK) ec = last_error();
        return {};
    }
}

void message_pipe_server::close()
{
    if (!fd_) return;
    fd_.reset();
    // Remove the socket file only while it is still the one this server made.
    struct stat st;
    // When another server has replaced the file, the inode differs and the newer socket stays in
    // place.
    if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
        ::unlink(path_.c_str());
    path_.clear();
}

} // namespace platform
