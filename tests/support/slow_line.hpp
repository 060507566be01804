// A line like a slow user's between a drive and its server: bench/relay.py run on 127.0.0.1 in
// front of the server's port, at a given rate each way (FTP's passive data connections go the same
// way). The relay ends with the object.
#pragma once

#include "tests/support/child_process.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

class slow_line {
public:
    // bytes_per_second each way; ftp carries the passive data connections too. port() is 0 when
    // the relay did not start (no python3, or no free port); why() says why.
    slow_line(std::uint16_t server_port, std::uint64_t bytes_per_second, bool ftp);
    ~slow_line();
    slow_line(const slow_line&) = delete;
    slow_line& operator=(const slow_line&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& why() const { return why_; }

private:
    child_process relay_;
    std::uint16_t port_ = 0;
    std::string why_;
    std::filesystem::path log_;
};

}  // namespace testsupport
