/*
 * Tests message_pipe, a connection that keeps message boundaries. It covers connected pairs, and
 * servers listening at a filesystem path that clients connect to. A short read buffer gets a long
 * message in pieces, each but the last marked more_data. A closed peer, a non-blocking read and a
 * full send buffer are reported as status values. Descriptors can travel beside a message, and
 * every descriptor the module opens must be close-on-exec. The pattern and temp_dir helpers give
 * checkable payloads and a private folder for socket files.
 */
#include "platform/message_pipe.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <numeric>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Deterministic bytes (i * 7 + 3) mod 256 (3, 10, 17, ...), so pieces joined in the wrong order or
// misaligned fail the comparison.
std::vector<std::uint8_t> pattern(std::size_t n)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

// Makes a unique folder under /tmp when built and deletes it with everything in it when destroyed.
class temp_dir {
public:
    temp_dir()
    {
        // mkdtemp replaces the six X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/qm_pipe_XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~temp_dir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(MessagePipe, LongMessageIsReadInPiecesWithMoreDataThenNextMessageWhole)
{
    auto [a, b] = message_pipe::pair();
    auto big = pattern(5000);
    auto small = pattern(12);
    ASSERT_EQ(a.write(big).status, pipe_status::ok);
    ASSERT_EQ(a.write(small).status, pipe_status::ok);

    // peek_size reports the full length of the next message without consuming it.
    EXPECT_EQ(b.peek_size().bytes, 5000u);
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(1024);
    pipe_result r;
    int pieces = 0;
    do {
        r = b.read(buf);
        ASSERT_TRUE(r.status == pipe_status::ok || r.status == pipe_status::more_data);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(r.bytes));
        ++pieces;
    } while (r.status == pipe_status::more_data);
    // A 5000-byte message read through 1024 bytes comes as four full pieces marked more_data (4096
    // bytes), then a fifth of 904 marked ok.
    EXPECT_EQ(pieces, 5);
    EXPECT_EQ(got, big);

    // The second message comes whole, with none of the first mixed in.
    r = b.read(buf);
    ASSERT_EQ(r.status, pipe_status::ok);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 12), small);
}

TEST(MessagePipe, MessageOfMaximumSizeGoesInOnePiece)
{
    auto [a, b] = message_pipe::pair();
    auto big = pattern(max_pipe_message);
    ASSERT_EQ(a.write(big).status, pipe_status::ok);
    std::vector<std::uint8_t> buf(max_pipe_message);
    // A message of exactly max_pipe_message bytes fits one read and ends with ok, not more_data.
    auto r = b.read(buf);
    ASSERT_EQ(r.status, pipe_status::ok);
    EXPECT_EQ(r.bytes, max_pipe_message);
    EXPECT_EQ(buf, big);
}

TEST(MessagePipe, ClosedPeerIsReportedOnReadAndWriteWithoutSignal)
{
    auto [a, b] = message_pipe::pair();
    a.close();
    std::uint8_t buf[8];
    EXPECT_EQ(b.read(buf).status, pipe_status::closed);
    // Writing to a closed peer returns closed instead of raising SIGPIPE, which would end the
    // process.
    EXPECT_EQ(b.write(buf).status, pipe_status::closed); // no SIGPIPE kills the test
}

TEST(MessagePipe, NonBlockingReadAndFullSendBufferWouldBlock)
{
    auto [a, b] = message_pipe::pair();
    b.set_nonblocking(true);
    std::uint8_t buf[8];
    // With nothing queued, the non-blocking read returns at once.
    EXPECT_EQ(b.read(buf).status, pipe_status::would_block);
    EXPECT_FALSE(b.wait_readable(0));

    a.set_nonblocking(true);
    auto chunk = pattern(64 * 1024);
    pipe_result r;
    int sent = 0;
    // Sends 64 KiB messages until the send buffer is full. The loop stops at the first status that
    // is not ok.
    while ((r = a.write(chunk)).status == pipe_status::ok)
        ++sent;
    EXPECT_EQ(r.status, pipe_status::would_block);
    EXPECT_GT(sent, 0);
    // What filled the buffer is now waiting at b.
    EXPECT_TRUE(b.wait_readable(0));
}

// A blocking pipe whose reader is behind: write_now answers would_block at once instead of waiting,
// and what it did send arrives as whole messages made of their parts.
TEST(MessagePipe, WriteNowOnAFullBlockingPipeWouldBlockAndSendsWholeMessagesOnly)
{
    auto [a, b] = message_pipe::pair();
    const auto head = pattern(5);
    const auto body = pattern(64 * 1024);
    const std::span<const std::uint8_t> parts[] = {head, body};
    pipe_result r;
    int sent = 0;
    // The 10000 cap ends the loop even if write_now never refuses. Each call sends the two parts
    // as one message.
    while (sent < 10000 && (r = a.write_now(parts)).status == pipe_status::ok) {
        // The reported size covers both parts: 5 + 65536 = 65541.
        EXPECT_EQ(r.bytes, head.size() + body.size());
        ++sent;
    }
    EXPECT_EQ(r.status, pipe_status::would_block);
    ASSERT_GT(sent, 0);

    std::vector<std::uint8_t> whole(head);
    whole.insert(whole.end(), body.begin(), body.end());
    std::vector<std::uint8_t> buf(whole.size() + 16);
    // Non-blocking, so the final read below reports would_block instead of hanging.
    b.set_nonblocking(true);
    for (int i = 0; i < sent; ++i) {
        auto got = b.read(buf);
        ASSERT_EQ(got.status, pipe_status::ok) << "message " << i;
        ASSERT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got.bytes)), whole)
            << "message " << i;
    }
    // The refused write left no partial message behind.
    EXPECT_EQ(b.read(buf).status, pipe_status::would_block) << "nothing of the refused message went";
}

TEST(MessagePipe, DescriptorsAreCloseOnExec)
{
    auto [a, b] = message_pipe::pair();
    // Checks close-on-exec on all four kinds of descriptor: the pair, the listening socket, the
    // connecting client and the accepted connection.
    EXPECT_TRUE(::fcntl(a.fd(), F_GETFD) & FD_CLOEXEC);
    temp_dir dir;
    std::error_code ec;
    auto server = message_pipe_server::listen(dir.path() / "p", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(::fcntl(server.fd(), F_GETFD) & FD_CLOEXEC);
    auto client = message_pipe::connect(dir.path() / "p", ec);
    ASSERT_TRUE(client.valid());
    EXPECT_TRUE(::fcntl(client.fd(), F_GETFD) & FD_CLOEXEC);
    auto served = server.accept(ec);
    ASSERT_TRUE(served.valid());
    EXPECT_TRUE(::fcntl(served.fd(), F_GETFD) & FD_CLOEXEC);
}

// A descriptor sent beside a message comes out with that message, close-on-exec, at a pipe that
// takes descriptors; a pipe that does not take them closes it, and the message still arrives.
TEST(MessagePipe, ADescriptorGoesWithItsMessageOnlyToAPipeThatTakesIt)
{
    int file[2];
    // A plain pipe serves as the file to send. Writing into the received copy and reading from
    // file[0] proves it is the same file.
    ASSERT_EQ(::pipe2(file, O_CLOEXEC), 0);
    const std::uint8_t first[] = {1, 2, 3}, second[] = {4, 5};
    const std::span<const std::uint8_t> with_fd[] = {second};
    const std::span<const std::uint8_t> plain[] = {first};
    std::uint8_t buf[16];
    for (bool takes : {true, false}) {
        SCOPED_TRACE(takes ? "takes descriptors" : "takes none");
        auto [a, b] = message_pipe::pair();
        // take_descriptors decides whether b keeps descriptors that arrive or closes them.
        b.take_descriptors(takes);
        ASSERT_EQ(a.write(plain).status, pipe_status::ok);
        ASSERT_EQ(a.write_with_fd(with_fd, file[1], true).status, pipe_status::ok);
        EXPECT_EQ(b.read(buf).bytes, 3u);
        EXPECT_FALSE(b.received_fd()) << "the first message came alone";
        EXPECT_EQ(b.read(buf).bytes, 2u);
        // The descriptor is handed over as a unique_fd, which closes it when this scope ends.
        platform::unique_fd got = b.received_fd();
        EXPECT_EQ(bool(got), takes);
        if (got) {
            EXPECT_TRUE(::fcntl(got.get(), F_GETFD) & FD_CLOEXEC);
            ASSERT_EQ(::write(got.get(), "x", 1), 1);
            char c = 0;
            EXPECT_EQ(::read(file[0], &c, 1), 1);
            EXPECT_EQ(c, 'x') << "the same file";
            EXPECT_FALSE(b.received_fd()) << "handed out once";
        }
    }
    ::close(file[0]);
    ::close(file[1]);
}

TEST(MessagePipeServer, AcceptsClientsAndKnowsTheirCredentials)
{
    temp_dir dir;
    std::error_code ec;
    auto path = dir.path() / "commands";
    auto server = message_pipe_server::listen(path, ec);
    ASSERT_FALSE(ec) << ec.message();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The socket file is mode 0666, so any local user may connect.
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    // With no client pending, accept returns an invalid pipe and no error instead of waiting.
    auto none = server.accept(ec);
    EXPECT_FALSE(none.valid());
    EXPECT_FALSE(ec);

    auto client = message_pipe::connect(path, ec);
    ASSERT_TRUE(client.valid()) << ec.message();
    auto served = server.accept(ec);
    ASSERT_TRUE(served.valid()) << ec.message();
    auto who = served.peer();
    // Both ends are in this process, so the peer's uid and pid are our own.
    EXPECT_EQ(who.uid, ::getuid());
    EXPECT_EQ(who.pid, ::getpid());

    auto msg = pattern(100);
    ASSERT_EQ(client.write(msg).status, pipe_status::ok);
    ASSERT_TRUE(served.wait_readable(1000));
    std::vector<std::uint8_t> buf(200);
    auto r = served.read(buf);
    ASSERT_EQ(r.status, pipe_status::ok);
    EXPECT_EQ(r.bytes, 100u);

    // Closing the server removes its socket file.
    server.close();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(MessagePipeServer, ReplacesAStaleSocketButRefusesALiveOneOrAnotherFile)
{
    temp_dir dir;
    std::error_code ec;
    auto path = dir.path() / "p";
    {
        auto first = message_pipe_server::listen(path, ec);
        ASSERT_FALSE(ec);
        auto second = message_pipe_server::listen(path, ec);
        // A live server already holds the path, so the second listen fails and returns an invalid
        // server.
        EXPECT_EQ(ec, std::make_error_code(std::errc::address_in_use));
        EXPECT_FALSE(second.valid());
    }
    // Make a stale socket file by hand: bound, then the descriptor closed without unlinking.
    {
        auto s = message_pipe_server::listen(path, ec);
        ASSERT_FALSE(ec);
        std::filesystem::path keep = path.string() + ".kept";
        std::filesystem::rename(path, keep);
        // The rename lets the socket file outlive its listener, producing a stale socket.
        s.close(); // the file it made moved away, so it is not removed
        std::filesystem::rename(keep, path);
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    // listen replaces the stale socket.
    auto revived = message_pipe_server::listen(path, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(revived.valid());
    revived.close();

    auto file = dir.path() / "plain";
    std::ofstream(file) << "data";
    auto refused = message_pipe_server::listen(file, ec);
    // A regular file at the path is refused with file_exists and left in place.
    EXPECT_EQ(ec, std::make_error_code(std::errc::file_exists));
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(MessagePipe, ConnectToMissingServerFails)
{
    temp_dir dir;
    std::error_code ec;
    // A path with no server behind it gives an invalid pipe and sets ec.
    auto p = message_pipe::connect(dir.path() / "absent", ec);
    EXPECT_FALSE(p.valid());
    EXPECT_TRUE(ec);
}

} // namespace
} // namespace platform
