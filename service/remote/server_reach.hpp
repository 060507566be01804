// Whether a drive's server answers. An exchange the server left without an answer for the silence
// bound marks it silent: from then on the drive's layer starts no exchange (its operations fail at
// once, and the tree answers from what it kept), while a check of its own asks the server at
// intervals over a new connection. The first answer clears the mark and drops the connections kept
// from before. Each change is logged once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/event.hpp"

class server_reach {
public:
    // One short exchange with the server on a connection of its own: true when the server answered.
    // Runs on the check's thread, whose cancel event is set when the reach goes.
    using check_fn = std::function<bool()>;
    // Once the server answers again: the connections kept from before the silence go.
    using renew_fn = std::function<void()>;

    // site names the server in the log lines (no credentials).
    server_reach(std::string site, check_fn check, renew_fn renew);
    // Ends the check, waiting for one under way (bounded by the silence bound).
    ~server_reach();
    server_reach(const server_reach&) = delete;
    server_reach& operator=(const server_reach&) = delete;

    bool answering() const { return answering_.load(std::memory_order_acquire); }
    // Before an exchange: false while the server is marked silent, with the failure noted for the
    // caller (remote_failure, not asked).
    bool may_ask() const;
    // After an attempt the server left without an answer for the silence bound. One that began
    // before the server last answered again says nothing new and is not counted.
    void note_silence(std::string_view reason);

    // How long an exchange waits for the server's next byte, in seconds: ten, or less when the
    // driver's deadline (DriverRequestTimeout) is shorter, so that the mark comes before the
    // driver gives up on the program waiting.
    static int silence_seconds();
    // Between two checks of a silent server.
    static constexpr std::chrono::milliseconds check_interval{2000};

private:
    void run_checks();

    const std::string site_;
    const check_fn check_;
    const renew_fn renew_;
    std::atomic<bool> answering_{true};
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::chrono::steady_clock::time_point answered_again_{};
    platform::event* check_cancel_ = nullptr;  // the check thread's cancel event, once it runs
    std::thread checker_;                      // started at the first silence
};
