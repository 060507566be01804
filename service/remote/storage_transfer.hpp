// The toolkit's ranged transfers between the service's "/dav" tree and a local file, each on a
// thread of its own: an upload is a PUT of the range with "Content-Range", a download a GET with
// "Range" whose answer must be that range. Each is tried up to three times while the attempts
// time out. A session runs one transfer at a time; its end stops and joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>

#include "service/remote/storage_session.hpp"

namespace storage {

constexpr int transfer_attempts = 3;

struct transfer_request {
    bool upload = false;
    std::string remote_path;  // below "/dav"
    std::filesystem::path local_file;  // a download creates it when missing and writes the range in place
    std::uint64_t offset = 0;  // the range's first byte, the same in both files
    std::uint64_t length = 0;
    std::uint64_t total = 0;   // an upload's whole size, for its Content-Range
};

class transfer {
public:
    transfer(const storage_session& s, transfer_request request);
    ~transfer();
    transfer(const transfer&) = delete;
    transfer& operator=(const transfer&) = delete;

    void stop() { thread_.request_stop(); }
    // True once the transfer ended (at most `limit` later).
    bool wait(std::chrono::milliseconds limit);
    bool running() const { return !ended_.load(); }
    // 0 after a transfer that succeeded, else its error code; meaningful once it ended.
    std::uint32_t result() const { return result_.load(); }
    int attempts() const { return attempts_.load(); }

private:
    void run(const std::stop_token& stop);
    std::uint32_t attempt(const std::stop_token& stop, int fd, bool& retry);

    std::string scheme_, host_, proxy_host_, authorization_;
    std::uint16_t port_ = 0, proxy_port_ = 0;
    int wait_seconds_ = 10;
    transfer_request request_;
    std::atomic<bool> ended_{false};
    std::atomic<std::uint32_t> result_{0};
    std::atomic<int> attempts_{0};
    std::mutex lock_;
    std::condition_variable ended_cv_;
    std::jthread thread_;
};

}  // namespace storage

// Starts the transfer; false with 30008 while another runs, 30004 for an empty range or an upload
// range past its total.
bool storage_start_transfer(storage_session& session, const storage::transfer_request& request);
// True when no transfer runs any more (waiting at most `limit`); the session's error is then the
// transfer's result.
bool storage_wait_transfer(storage_session& session, std::chrono::milliseconds limit);
void storage_stop_transfer(storage_session& session);
