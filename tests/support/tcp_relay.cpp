#include "tests/support/tcp_relay.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>

namespace testsupport {

namespace {

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

tcp_relay::tcp_relay(uint16_t target_port) : target_(target_port)
{
    // Port 0 lets the kernel choose; listen_on stores the chosen port in port_ so that start() can
    // reuse it.
    if (!listen_on(0))
        throw std::runtime_error("relay cannot listen");
    running_ = true;
    // The descriptor is captured by value, so the thread keeps the listener it was started with.
    acceptor_ = std::thread([this, fd = listener_.get()] { accept_loop(fd); });
}

tcp_relay::~tcp_relay()
{
    stop();
}

bool tcp_relay::listen_on(uint16_t port)
{
    platform::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // SO_REUSEADDR lets start() bind port_ again while connections reset by stop() still hold the
    // address.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    // On failure the new socket closes with fd, and listener_ and port_ keep their old values.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0)
        return false;
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listener_ = std::move(fd);
    return true;
}

void tcp_relay::start()
{
    if (running_)
        return;
    // This waits up to 100 times 20 ms, about two seconds, for the old port to be bindable again.
    for (int i = 0; i < 100 && !listen_on(port_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // listener_ is set only by a successful listen_on, and stop() cleared it, so an empty one here
    // means every attempt failed.
    if (!listener_)
        throw std::runtime_error("relay cannot listen again");
    running_ = true;
    acceptor_ = std::thread([this, fd = listener_.get()] { accept_loop(fd); });
}

void tcp_relay::stop()
{
    // exchange makes a second stop(), including the one in the destructor, return at once.
    if (!running_.exchange(false))
        return;
    ::shutdown(listener_.get(), SHUT_RDWR);
    // The shutdown makes the blocked accept4 fail, and because running_ is already false,
    // accept_loop returns, so this join finishes.
    acceptor_.join();
    // Closing the listener makes new connections get refused until start().
    listener_.reset();
    reset_links();
}

void tcp_relay::reset_links()
{
    // Links are moved out under lock_ but joined after it is released, because each pump takes
    // lock_ in its loop.
    std::list<link> gone;
    {
        std::lock_guard guard(lock_);
        for (link& l : links_) {
            // A reset, as when the server process dies.
            linger lg{1, 0};
            ::setsockopt(l.client.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            ::shutdown(l.client.get(), SHUT_RDWR);
            ::shutdown(l.server.get(), SHUT_RDWR);
        }
        gone.swap(links_);
        // Clearing armed_ lets paused pumps poll their client again, and the notify wakes waiters
        // so they recheck held_.
        armed_ = false;
        held_cv_.notify_all();
    }
    for (link& l : gone)
        l.pump.join();
}

void tcp_relay::set_mode(mode m, std::chrono::milliseconds trickle_gap)
{
    // The gap is stored before the mode, so a pump that sees trickle reads the new gap.
    trickle_gap_ms_ = trickle_gap.count();
    mode_ = m;
}

void tcp_relay::switch_to(uint16_t target_port)
{
    // Only accept_loop reads target_, so only later connections go to the new port; reset_links
    // ends the open ones.
    target_ = target_port;
    reset_links();
}

void tcp_relay::hold_after(uint64_t bytes)
{
    std::lock_guard guard(lock_);
    // The budget counts from this call. Clearing held_ makes wait_held wait for this hold rather
    // than an earlier one.
    armed_ = true;
    held_ = false;
    budget_ = bytes;
}

void tcp_relay::release()
{
    std::lock_guard guard(lock_);
    // A paused pump rereads armed_ at the top of its next pass, within one 50 ms poll, and the
    // bytes waiting in its client socket go first.
    armed_ = false;
    held_ = false;
}

bool tcp_relay::wait_held(std::chrono::milliseconds timeout)
{
    std::unique_lock guard(lock_);
    return held_cv_.wait_for(guard, timeout, [&] { return held_; });
}

void tcp_relay::limit_rate(uint64_t bytes_per_second)
{
    std::lock_guard guard(lock_);
    rate_ = bytes_per_second;
    // With no tokens saved, bytes start passing only as the bucket refills after this moment.
    tokens_ = 0;
    refilled_ = std::chrono::steady_clock::now();
}

std::size_t tcp_relay::allowance(std::size_t want)
{
    std::lock_guard guard(lock_);
    if (rate_ == 0)
        return want;
    const auto now = std::chrono::steady_clock::now();
    const double rate = static_cast<double>(rate_);
    // At most a tenth of a second's worth saved up, so the rate holds over short spans too.
    tokens_ = std::min(rate / 10, tokens_ + rate * std::chrono::duration<double>(now - refilled_).count());
    refilled_ = now;
    // Example: at rate 1000, 0.05 s after the last refill, tokens are 50 (below the cap of 100),
    // so a want of 16384 yields 50 and leaves 0.
    const auto n = static_cast<std::size_t>(std::min<double>(static_cast<double>(want), tokens_));
    tokens_ -= static_cast<double>(n);
    return n;
}

void tcp_relay::give_back(std::size_t unused)
{
    std::lock_guard guard(lock_);
    // If 50 bytes were allowed but recv got 20, the other 30 go back to the bucket.
    if (rate_ != 0)
        tokens_ += static_cast<double>(unused);
}

void tcp_relay::accept_loop(int listener)
{
    while (running_) {
        // accept4 failing while running (an interrupted call, for example) is retried. After
        // stop() the failure ends the loop.
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (!running_)
                return;
            continue;
        }
        platform::unique_fd client(c);
        platform::unique_fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = loopback(target_);
        // If the target refuses, client closes at continue, so the client sees its connection end.
        if (::connect(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            continue;
        std::lock_guard guard(lock_);
        // Checking under lock_ keeps a link from being added once stop() has begun. Both
        // descriptors close on return.
        if (!running_)
            return;
        links_.emplace_back();
        link& l = links_.back();
        l.client = std::move(client);
        l.server = std::move(server);
        // std::list keeps l at one address while links are added and when reset_links swaps the
        // list out, so the pump may hold this reference.
        l.pump = std::thread([this, &l] { pump(l); });
    }
}

void tcp_relay::pump(link& l)
{
    // Whichever side ends, the other one sees the end too.
    struct closer {
        link& l;
        // The shutdowns also wake the peer's reads and writes, so neither side is left waiting on
        // a dead half.
        ~closer()
        {
            ::shutdown(l.client.get(), SHUT_RDWR);
            ::shutdown(l.server.get(), SHUT_RDWR);
        }
    } close_both{l};
    char buf[16384];
    bool client_paused = false;
    while (true) {
        if (client_paused) {
            std::lock_guard guard(lock_);
            // A paused pump stays paused only while a hold is armed. release() or reset_links()
            // clears it.
            client_paused = armed_;
        }
        // With no events asked for on a paused client, its pending bytes stay in the kernel, while
        // the server's answers keep flowing.
        pollfd fds[2] = {{l.client.get(), static_cast<short>(client_paused ? 0 : POLLIN), 0},
                         {l.server.get(), POLLIN, 0}};
        // The 50 ms timeout makes running_ and armed_ get rechecked even when no traffic arrives.
        if (::poll(fds, 2, 50) < 0)
            return;
        if (!running_)
            return;
        if (!client_paused && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            std::size_t want = sizeof buf;
            {
                std::lock_guard guard(lock_);
                if (armed_) {
                    if (budget_ == 0) {
                        // The budget is spent, so this pump pauses and signals wait_held. Nothing
                        // is read from the client.
                        client_paused = true;
                        held_ = true;
                        held_cv_.notify_all();
                        continue;
                    }
                    // The read is capped at the remaining budget, so at most that many bytes pass
                    // before the pause.
                    want = static_cast<std::size_t>(std::min<uint64_t>(want, budget_));
                }
            }
            const std::size_t may = allowance(want);
            if (may == 0) {
                // With no tokens, the pump sleeps briefly instead of spinning, and the bytes wait
                // in the socket.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            ssize_t n = ::recv(l.client.get(), buf, may, 0);
            if (n <= 0)
                return;
            give_back(may - static_cast<std::size_t>(n));
            {
                std::lock_guard guard(lock_);
                // release() may have run during the recv, so the budget is charged only while a
                // hold is still armed.
                if (armed_)
                    budget_ -= static_cast<uint64_t>(n);
            }
            // A short send counts as the end of the link. MSG_NOSIGNAL keeps a closed peer from
            // raising SIGPIPE.
            if (::send(l.server.get(), buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                return;
            client_bytes_ += static_cast<uint64_t>(n);
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            // A trickle takes one byte at a time from the server, so the rest waits there.
            const std::size_t want = mode_ == mode::trickle ? 1 : sizeof buf;
            ssize_t n = ::recv(l.server.get(), buf, want, 0);
            if (n <= 0)
                return;
            if (!to_client(l, buf, static_cast<std::size_t>(n)))
                return;
        }
    }
}

bool tcp_relay::to_client(link& l, char* buf, std::size_t n)
{
    // The mode is read for each chunk, so set_mode() changes open connections too.
    switch (mode_.load()) {
    case mode::silent:
        // The bytes are dropped while the link is reported alive, so the client's connection stays
        // open and silent.
        return true;
    case mode::garble:
        // XOR with a fixed nonzero byte changes every byte.
        for (std::size_t i = 0; i < n; ++i)
            buf[i] = static_cast<char>(buf[i] ^ 0x5a);
        break;
    case mode::trickle:
        // The gap comes before each byte: with a 50 ms gap a 9-byte answer takes about 450 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(trickle_gap_ms_.load()));
        break;
    case mode::pass:
        break;
    }
    return ::send(l.client.get(), buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

} // namespace testsupport
