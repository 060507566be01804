#pragma once
// A relay in front of an FTP server's control port that notes every command clients send through
// it: tests count logins, REST, RETR and ABOR the same way on every server kind. Data connections
// do not pass it (passive replies name the server's own ports; active mode connects to the client).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"

namespace testsupport {

class ftp_command_tap {
public:
    // Relays 127.0.0.1:port() to 127.0.0.1:server_port.
    explicit ftp_command_tap(std::uint16_t server_port);
    ~ftp_command_tap();
    ftp_command_tap(const ftp_command_tap&) = delete;
    ftp_command_tap& operator=(const ftp_command_tap&) = delete;

    std::uint16_t port() const { return port_; }
    // How many times clients sent the command (its verb, upper case: "USER", "RETR").
    int count(const std::string& verb);
    // Control connections accepted so far.
    int connections();
    // Every command so far, one a line, passwords left out: for failure messages.
    std::string transcript();
    // Forgets the commands and connections counted so far.
    void clear();
    // From now on the server's replies reach the client this much later, as over a line with a
    // round trip: every command costs at least that long.
    void delay_replies(std::chrono::milliseconds delay) { reply_delay_ms_ = delay.count(); }

private:
    void accept_loop();
    void relay(platform::unique_fd client);
    void note(const std::string& line);

    platform::unique_fd listener_;
    platform::unique_fd stop_;  // an eventfd: set, every relay thread ends
    std::uint16_t port_ = 0;
    std::uint16_t server_port_;
    std::mutex lock_;
    std::vector<std::string> commands_;
    int connections_ = 0;
    std::atomic<std::int64_t> reply_delay_ms_{0};
    std::vector<std::thread> relays_;  // guarded by lock_
    std::thread acceptor_;
};

}  // namespace testsupport
