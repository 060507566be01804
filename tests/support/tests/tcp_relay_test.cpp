// The relay the fault tests turn servers bad with: what each mode makes of a server's answer, and
// that switching sends the client's next connection to the other server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/unique_fd.hpp"
#include "tests/support/tcp_relay.hpp"

namespace {

using testsupport::tcp_relay;

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Answers every line it gets with its own greeting and the line.
class answering_server {
public:
    // The constructor binds a kernel-chosen port, records it and starts serving. It throws if the
    // socket could not be made or bound.
    explicit answering_server(std::string greeting) : greeting_(std::move(greeting))
    {
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_.get(), 8) != 0 || ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no listener");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~answering_server()
    {
        // stop_ is set before the shutdown, so the accept4 that fails ends serve and the join
        // returns.
        stop_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    void serve()
    {
        while (!stop_) {
            // Clients are served one at a time; the next is accepted only after the current one
            // closes.
            platform::unique_fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) return;
            char buf[256];
            // Each recv is answered on its own, so a line that arrives in two chunks gets two
            // greetings. The hold test relies on this.
            for (ssize_t n; (n = ::recv(c.get(), buf, sizeof buf, 0)) > 0;) {
                const std::string answer = greeting_ + std::string(buf, static_cast<std::size_t>(n));
                ::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        }
    }

    std::string greeting_;
    platform::unique_fd listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

platform::unique_fd connect_to(std::uint16_t port)
{
    platform::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(port);
    // A refused connection returns an empty descriptor, so a test can assert on it directly.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    return fd;
}

// What arrives within the wait, read as it comes: the bytes and in how many pieces.
struct arrival {
    std::string bytes;
    std::size_t pieces = 0;
    bool ended = false;  // the connection closed or was reset
};

// Sends line, then reads until want bytes arrive, the wait runs out or the connection ends. An
// empty line only reads.
arrival ask(int fd, const std::string& line, std::size_t want, std::chrono::milliseconds wait)
{
    arrival a;
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    const auto end = std::chrono::steady_clock::now() + wait;
    while (a.bytes.size() < want && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // The 20 ms poll keeps the deadline checked while nothing arrives.
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            a.ended = true;
            break;
        }
        ++a.pieces;
        a.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return a;
}

TEST(tcp_relay_modes, each_mode_turns_the_servers_answer_as_it_says)
{
    answering_server good("good:");
    tcp_relay relay(good.port());
    platform::unique_fd c = connect_to(relay.port());
    ASSERT_TRUE(c);
    const std::string expected = "good:ping";

    // In pass mode the answer arrives unchanged.
    EXPECT_EQ(ask(c.get(), "ping", expected.size(), std::chrono::seconds(5)).bytes, expected);

    relay.set_mode(tcp_relay::mode::garble);
    const arrival garbled = ask(c.get(), "ping", expected.size(), std::chrono::seconds(5));
    ASSERT_EQ(garbled.bytes.size(), expected.size());
    // Every byte must differ, not just the whole string.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NE(garbled.bytes[i], expected[i]) << "byte " << i << " came through as it was";

    relay.set_mode(tcp_relay::mode::silent);
    // With want 1, any single byte within 500 ms would show that something leaked through.
    const arrival silent = ask(c.get(), "ping", 1, std::chrono::milliseconds(500));
    EXPECT_TRUE(silent.bytes.empty());
    EXPECT_FALSE(silent.ended) << "a silent server keeps its connection";

    relay.set_mode(tcp_relay::mode::trickle, std::chrono::milliseconds(50));
    const arrival trickled = ask(c.get(), "ping", expected.size(), std::chrono::seconds(10));
    EXPECT_EQ(trickled.bytes, expected);
    // Nine bytes with 50 ms gaps come through several recv calls, not one.
    EXPECT_GE(trickled.pieces, 3u) << "a trickle hands the answer on a byte at a time";

    relay.set_mode(tcp_relay::mode::pass);
    EXPECT_EQ(ask(c.get(), "ping", expected.size(), std::chrono::seconds(5)).bytes, expected);
}

TEST(tcp_relay_modes, held_bytes_pass_late_once_released)
{
    answering_server good("good:");
    tcp_relay relay(good.port());
    platform::unique_fd c = connect_to(relay.port());
    ASSERT_TRUE(c);
    relay.hold_after(2);
    // A budget of 2 lets "pi" through, so the server answers with its greeting and "pi". A want of
    // 1 still reads everything that arrived.
    EXPECT_EQ(ask(c.get(), "ping", 1, std::chrono::milliseconds(500)).bytes, "good:pi");
    // The pump pauses when it finds "ng" waiting with no budget left.
    EXPECT_TRUE(relay.wait_held(std::chrono::seconds(5)));
    relay.release();
    // The held "ng" now reaches the server, and its 7-byte answer is read without sending anything
    // new.
    const arrival late = ask(c.get(), "", 7, std::chrono::seconds(5));
    EXPECT_EQ(late.bytes, "good:ng");
    // After release() nothing is held any more.
    EXPECT_EQ(ask(c.get(), "x", 6, std::chrono::seconds(5)).bytes, "good:x");
}

TEST(tcp_relay_modes, switching_resets_open_connections_and_sends_new_ones_to_the_other_server)
{
    answering_server good("good:");
    answering_server bad("bad:");
    tcp_relay relay(good.port());
    platform::unique_fd before = connect_to(relay.port());
    ASSERT_TRUE(before);
    ASSERT_EQ(ask(before.get(), "x", 6, std::chrono::seconds(5)).bytes, "good:x");

    relay.switch_to(bad.port());
    // The switch resets the open link, so the old connection sees an end rather than an answer.
    EXPECT_TRUE(ask(before.get(), "x", 1, std::chrono::seconds(5)).ended) << "a kept connection would still reach the good server";
    platform::unique_fd after = connect_to(relay.port());
    ASSERT_TRUE(after);
    EXPECT_EQ(ask(after.get(), "x", 5, std::chrono::seconds(5)).bytes, "bad:x");

    relay.stop();
    // After stop() the port refuses, so connect_to returns an empty descriptor.
    EXPECT_FALSE(connect_to(relay.port())) << "a stopped relay leaves its port closed";
}

}  // namespace
