#pragma once
// A loopback TCP relay in front of a real server, for tests where the server goes away or turns
// hostile while a drive is mounted on the relay's port.
// - stop() resets every connection and closes the port; start() listens again on the same port.
// - set_mode() changes what the server's bytes become on every connection, open or new: passed,
//   swallowed (a server that says nothing more), passed one byte at a time (a trickling server)
//   or scrambled (a garbling one).
// - switch_to() sends new connections to another server (a scripted hostile one) and resets the
//   open ones, so a client's kept connections meet the new server too.
// - hold_after() stalls the client's upload at a chosen byte, so an outage lands in the middle of
//   a body; release() lets what was held through, late, as a stalled server that resumes;
//   limit_rate() makes the server a slow one to send to; client_bytes() counts what clients sent
//   it.

#include "platform/unique_fd.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

namespace testsupport {

class tcp_relay {
public:
    enum class mode { pass, silent, trickle, garble };

    explicit tcp_relay(uint16_t target_port);
    ~tcp_relay();
    tcp_relay(const tcp_relay&) = delete;
    tcp_relay& operator=(const tcp_relay&) = delete;

    uint16_t port() const { return port_; }
    void start();
    void stop();
    void set_mode(mode m, std::chrono::milliseconds trickle_gap = std::chrono::milliseconds(5));
    void switch_to(uint16_t target_port);
    // From now on, stop forwarding client bytes once `bytes` more have passed.
    void hold_after(uint64_t bytes);
    bool wait_held(std::chrono::milliseconds timeout);
    // Client bytes pass again on every connection, the held ones first.
    void release();
    // From now on, client bytes pass at most at this rate, over all connections (0: no limit).
    void limit_rate(uint64_t bytes_per_second);
    // Client bytes passed to the server so far, over all connections.
    uint64_t client_bytes() const { return client_bytes_; }

private:
    struct link {
        platform::unique_fd client;
        platform::unique_fd server;
        std::thread pump;
    };
    void accept_loop(int listener);
    void pump(link& l);
    bool listen_on(uint16_t port);
    // Of `want` client bytes, how many may pass now under the rate limit (taken from the budget).
    std::size_t allowance(std::size_t want);
    void give_back(std::size_t unused);
    // Resets every open connection, as when the server process dies, and waits for their pumps.
    void reset_links();
    // Sends the server's bytes on to the client as the mode says; false when the link ended.
    bool to_client(link& l, char* buf, std::size_t n);

    std::atomic<uint16_t> target_;
    uint16_t port_ = 0;
    platform::unique_fd listener_;
    std::thread acceptor_;
    std::mutex lock_;
    std::condition_variable held_cv_;
    std::list<link> links_;
    std::atomic<bool> running_{false};
    std::atomic<mode> mode_{mode::pass};
    std::atomic<int64_t> trickle_gap_ms_{5};
    std::atomic<uint64_t> client_bytes_{0};
    bool armed_ = false;
    bool held_ = false;
    uint64_t budget_ = 0;
    uint64_t rate_ = 0;
    double tokens_ = 0;
    std::chrono::steady_clock::time_point refilled_;
};

} // namespace testsupport
