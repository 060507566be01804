#pragma once
// Message-mode pipes: "\\.\pipe\NAME" is an AF_UNIX SOCK_SEQPACKET socket. The kernel keeps message
// boundaries; a read into a buffer shorter than the message answers more_data and hands out the rest
// of the same message on the next reads, as a Windows message-mode pipe does.

#include "platform/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <vector>

namespace platform {

// Largest message either side sends: send buffers are sized so that such a message goes in one piece.
inline constexpr std::size_t max_pipe_message = 1u << 20;

// Identity of the process on the other end, as the kernel saw it at connect time.
struct peer_credentials {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

enum class pipe_status {
    ok, // a whole message (or the last piece of one) was read, or the message was sent
    more_data, // the buffer is full and more of the same message follows
    would_block, // non-blocking mode: nothing to read, or no room to send yet
    closed, // the other end closed the pipe
    error, // any other failure (see the error code)
};

struct pipe_result {
    pipe_status status = pipe_status::error;
    std::size_t bytes = 0;
    std::error_code error;
};

// One end of a connected pipe. Close-on-exec; sends never raise SIGPIPE.
class message_pipe {
public:
    message_pipe() = default;
    explicit message_pipe(int fd); // takes ownership of a connected SOCK_SEQPACKET socket
    message_pipe(message_pipe&& other) noexcept;
    message_pipe& operator=(message_pipe&& other) noexcept;
    message_pipe(const message_pipe&) = delete;
    message_pipe& operator=(const message_pipe&) = delete;
    ~message_pipe();

    // Connects to the server socket at `path` in blocking mode; an invalid pipe and `ec` on failure.
    static message_pipe connect(const std::filesystem::path& path, std::error_code& ec);
    // A connected pair, for tests and in-process peers.
    static std::pair<message_pipe, message_pipe> pair();

    bool valid() const { return bool(fd_); }
    int fd() const { return fd_.get(); }
    void close();

    void set_nonblocking(bool on);
    std::error_code set_send_buffer(std::size_t bytes);

    // Reads one message, or the next piece of one. ok/more_data carry the byte count written to `buf`.
    pipe_result read(std::span<std::uint8_t> buf);
    // Length of the next unread message (or of the rest of a partly read one), without consuming it.
    pipe_result peek_size();
    // Sends one whole message: either all of it goes or nothing does.
    pipe_result write(std::span<const std::uint8_t> message);
    // One message made of the parts in order, without joining them first.
    pipe_result write(std::span<const std::span<const std::uint8_t>> parts);
    // The same, only if the pipe has room for the whole message now (would_block otherwise), even
    // on a blocking pipe.
    pipe_result write_now(std::span<const std::span<const std::uint8_t>> parts);
    // One message carrying a copy of the descriptor fd (SCM_RIGHTS) beside its bytes; wait as for
    // write (true) or write_now (false).
    pipe_result write_with_fd(std::span<const std::span<const std::uint8_t>> parts, int fd, bool wait);

    // Descriptors that come with messages are kept only by a pipe that takes them: the one that came
    // with the message read last, until the next read. Otherwise they are closed at once.
    void take_descriptors(bool on) { take_fds_ = on; }
    // The descriptor that came with the message read last, if any (then no more until the next read).
    unique_fd received_fd() { return std::move(received_fd_); }

    // Blocks until the pipe is readable (or writable), up to `timeout_ms` (-1: no limit). False on timeout.
    bool wait_readable(int timeout_ms) const;
    bool wait_writable(int timeout_ms) const;

    peer_credentials peer() const;

private:
    pipe_result hand_out(std::span<std::uint8_t> buf);
    pipe_result send_parts(std::span<const std::span<const std::uint8_t>> parts, int flags, int fd = -1);
    // recv() of one whole message into buf, keeping or closing a descriptor that came with it.
    ssize_t receive(void* buf, std::size_t size);

    unique_fd fd_;
    std::vector<std::uint8_t> rest_; // unread tail of a message that did not fit the caller's buffer
    std::size_t rest_pos_ = 0;
    bool take_fds_ = false;
    unique_fd received_fd_;
};

// The listening side: a socket file that every local user may connect to.
class message_pipe_server {
public:
    message_pipe_server() = default;
    message_pipe_server(message_pipe_server&& other) noexcept;
    message_pipe_server& operator=(message_pipe_server&& other) noexcept;
    message_pipe_server(const message_pipe_server&) = delete;
    message_pipe_server& operator=(const message_pipe_server&) = delete;
    ~message_pipe_server();

    // Binds and listens at `path`. A stale socket file left by a dead server is replaced; any other
    // file at that path is refused. The parent folder must exist.
    static message_pipe_server listen(const std::filesystem::path& path, std::error_code& ec);

    bool valid() const { return bool(fd_); }
    int fd() const { return fd_.get(); } // readable when a client waits to be accepted

    // Takes the next waiting client (non-blocking): an invalid pipe with would_block semantics when none
    // waits (`ec` empty), or an invalid pipe and `ec` on failure.
    message_pipe accept(std::error_code& ec);

    void close();

private:
    unique_fd fd_;
    std::filesystem::path path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

} // namespace platform
