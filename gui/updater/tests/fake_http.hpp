#pragma once
// A small HTTP server on 127.0.0.1 for the faults real servers do not show on demand: a body cut
// off before its Content-Length, a server that stops sending, no Content-Length, a chunked body.
// Each path answers with fixed bytes; a stalling answer then holds the connection until the
// server is destroyed.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace updater::test {

class fake_http {
public:
    struct answer {
        std::string bytes;    // status line, headers and as much body as is sent
        bool stall = false;   // keep the connection open without sending more
    };

    fake_http();
    ~fake_http();
    fake_http(const fake_http&) = delete;
    fake_http& operator=(const fake_http&) = delete;

    // Any path not set answers 404.
    void set(const std::string& path, answer a);
    // A complete 200 answer with Content-Length.
    static answer ok(const std::string& body);
    std::string url(const std::string& path) const;
    int requests(const std::string& path) const;

private:
    void serve();
    void handle(int fd);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_ { false };
    mutable std::mutex mu_;
    std::map<std::string, answer> answers_;
    std::map<std::string, int> counts_;
    std::thread thread_;
};

} // namespace updater::test
