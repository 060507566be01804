#pragma once
// A loopback TCP relay in front of a real server, for tests that need the server to go away in the
// middle of a request and come back on the same port: stop() resets every connection and closes
// the port, start() listens again. hold_after() stalls the client's upload at a chosen byte, so an
// outage lands in the middle of a body; limit_rate() makes the server a slow one to send to.

#include "platform/unique_fd.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

namespace filesys::testing {

class tcp_relay {
public:
    explicit tcp_relay(uint16_t target_port);
    ~tcp_relay();
    tcp_relay(const tcp_relay&) = delete;
    tcp_relay& operator=(const tcp_relay&) = delete;

    uint16_t port() const { return port_; }
    void start();
    void stop();
    // From now on, stop forwarding client bytes once `bytes` more have passed.
    void hold_after(uint64_t bytes);
    bool wait_held(std::chrono::milliseconds timeout);
    // From now on, client bytes pass at most at this rate, over all connections (0: no limit).
    void limit_rate(uint64_t bytes_per_second);

private:
    struct link {
        platform::unique_fd client;
        platform::unique_fd server;
        std::thread pump;
    };
    void accept_loop(int listener);
    void pump(link& l);
    // Of `want` client bytes, how many may pass now under the rate limit (taken from the budget).
    std::size_t allowance(std::size_t want);
    void give_back(std::size_t unused);
    bool listen_on(uint16_t port);

    const uint16_t target_;
    uint16_t port_ = 0;
    platform::unique_fd listener_;
    std::thread acceptor_;
    std::mutex lock_;
    std::condition_variable held_cv_;
    std::list<link> links_;
    std::atomic<bool> running_{false};
    bool armed_ = false;
    bool held_ = false;
    uint64_t budget_ = 0;
    uint64_t rate_ = 0;
    double tokens_ = 0;
    std::chrono::steady_clock::time_point refilled_;
};

} // namespace filesys::testing
