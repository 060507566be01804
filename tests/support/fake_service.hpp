#pragma once
// A scripted command-pipe server in its own temporary QUILLMAP_ROOT: registered with the service
// manager as a running "qmsvc" (this process reports the status), it records every request byte
// for byte and answers each with the replies scripted for it, in order. 'gver' is always answered,
// with `version` or with `gver_reply`. A request with nothing scripted closes the pipe, so
// a test that goes wrong fails instead of hanging.

#include "platform/message_pipe.hpp"
#include "tests/support/hex_bytes.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

using bytes_t = std::vector<std::uint8_t>;

inline bytes_t hex(std::string_view text) { return hex_bytes(text); }

class fake_service {
public:
    // `register_service`: false leaves the service manager without a "qmsvc"; `listen`: false leaves
    // the pipe missing.
    explicit fake_service(bool register_service = true, bool listen = true);
    ~fake_service();
    fake_service(const fake_service&) = delete;
    fake_service& operator=(const fake_service&) = delete;

    // Replies for the next request other than 'gver'.
    void script(std::vector<bytes_t> replies);
    // Requests received so far, 'gver' included; cleared by take.
    std::vector<bytes_t> take_requests();

    std::atomic<std::uint32_t> version { 0x00040006 };
    // Replaces the whole 'gver' reply.
    void set_gver_reply(bytes_t reply);

    const std::filesystem::path& root() const { return root_; }

private:
    void serve();

    std::filesystem::path root_;
    platform::message_pipe_server server_;
    std::atomic<bool> stop_ { false };
    std::mutex lock_;
    std::deque<std::vector<bytes_t>> scripts_;
    std::vector<bytes_t> requests_;
    std::optional<bytes_t> gver_reply_;
    std::thread thread_;
};
