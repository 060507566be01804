#pragma once
// A stand-in for the service in driver tests: it runs the real qmfs binary, speaks the records over
// the real device socket and drive pipe, and answers requests from an in-memory tree. Every request
// it receives is logged for the tests to check.

#include "protocol/driver_records.hpp"
#include "platform/message_pipe.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qmfs_test {

// One request as the fake saw it.
struct logged_request {
    drv::request_kind kind;
    std::uint32_t drive_index = 0;
    std::uint32_t handle = 0;
    std::uint32_t options = 0;   // open
    std::uint32_t access = 0;    // open
    drv::disposition disp{};     // open
    std::u16string name;         // open, rename
    std::uint32_t info_class = 0;
    std::uint64_t offset = 0;    // read, write; the size for set size
    std::uint32_t length = 0;    // read, write
    std::uint8_t write_side = 0; // cleanup
    std::uint8_t close = 0;      // cleanup: the handle goes too
    std::uint8_t result = 0;     // mount acknowledgement
    bool mapped = false;         // read: asked to be answered in the cache file
    std::uint64_t store = 0;     // read: the cache file the driver holds
    std::size_t data_bytes = 0;  // read: bytes the reply carried
    std::uint64_t pin = 0;       // read: answered mapped, with this pin
    std::vector<std::uint64_t> pins; // release
};

// The qmfs process, with QUILLMAP_ROOT pointing at a temporary folder.
class qmfs_process {
public:
    explicit qmfs_process(const std::filesystem::path& root);
    ~qmfs_process();
    // SIGTERM and wait; true when it exited within the time.
    bool terminate(int timeout_ms);
    // SIGKILL, as a crash.
    void kill();
    // True when it ended on its own within the time.
    bool exits_within(int timeout_ms);
    pid_t pid() const { return pid_; }
    std::string log() const;

private:
    std::filesystem::path root_;
    pid_t pid_ = -1;
};

class fake_service {
public:
    fake_service();
    ~fake_service();

    // Device calls (a control connection of their own).
    std::optional<drv::byte_vector> ctl(std::uint32_t code, const drv::byte_vector& input, std::uint32_t out_cap);
    std::optional<drv::getnconn_reply> getnconn();
    std::uint8_t mount(std::uint32_t index, std::uint32_t sequence, std::uint32_t owner_uid, bool mount = true);
    std::uint8_t write_protect(std::uint32_t index, bool on);

    // Connects the drive pipe and starts answering requests.
    bool connect_pipe();
    // Ends the service's side of the drive pipe, as a service that dies.
    void close_pipe();

    // Waits for the acknowledgement of a mount record / for drive gone of an index.
    std::optional<std::uint8_t> wait_ack(std::uint32_t sequence, int timeout_ms);
    bool wait_gone(std::uint32_t index, int timeout_ms);

    // The in-memory tree, by wire path ("\a\b"); the root "\" always exists.
    void put_file(const std::u16string& path, const std::string& data);
    void put_folder(const std::u16string& path);
    std::optional<std::string> file(const std::u16string& path);
    void remove(const std::u16string& path);
    bool exists(const std::u16string& path);

    // The time entries made from now on get, and their folder with them (as the service does).
    void set_made_time(std::int64_t unix_seconds);
    // The entry's modification time, as a change on the server shows it.
    void set_mtime(const std::u16string& path, std::int64_t unix_seconds);

    // A read of this path answers `bytes` fewer bytes than it should (a failed fetch).
    void short_reads(const std::u16string& path, std::uint32_t bytes);
    // Writes to this path are refused (none of their bytes taken), as by a cache disk that is full.
    void refuse_writes(const std::u16string& path);
    // An fsync of this path is answered as failed, as by a service whose disk failed it.
    void refuse_syncs(const std::u16string& path);
    // Reads of this path get no answer until the pipe closes.
    void stall_reads(const std::u16string& path);
    // A slow service: every answer goes out this long after its request came (the work itself is
    // done at once). Zero: at once again.
    void delay_answers(std::chrono::milliseconds delay);
    // A stuck service: answers to requests of this kind are kept back until release_answers(),
    // which sends them late, in the order they were due.
    void hold_answers(drv::request_kind kind);
    void release_answers();
    // Answers made and not sent yet.
    std::size_t pending_answers();

    // Reads that ask for it are answered in a cache file of the fake's own (each read's bytes
    // placed in two extents, the second half first), its descriptor sent with the first of them.
    void map_reads();
    // Descriptors sent with mapped replies.
    std::size_t descriptors_sent();

    // Handles given out by open replies and not closed yet.
    std::size_t open_handles();
    // A handle given out for the path and still open, or 0.
    std::uint32_t handle_of(const std::u16string& path);
    std::uint8_t notify(std::uint32_t index, std::uint32_t handle);

    std::vector<logged_request> requests();
    void clear_requests();

private:
    struct node {
        bool folder = false;
        std::string data;
        std::int64_t mtime = 1700000000; // seconds since 1970
    };

    void serve();
    void send_due();
    drv::byte_vector answer(drv::byte_span msg);
    drv::byte_vector open(const drv::create_request& q);
    drv::byte_vector set_info(const drv::set_info_request& q);
    drv::byte_vector list(const drv::query_request& q);
    void send_reply(const drv::byte_vector& reply);
    static std::u16string parent_of(const std::u16string& path);
    bool has_children(const std::u16string& path);

    platform::message_pipe control_;
    platform::message_pipe replies_;
    platform::message_pipe pipe_;
    std::mutex control_mu_;
    std::thread thread_;

    // Answers waiting for their time, sent by their own thread.
    struct pending_answer {
        std::chrono::steady_clock::time_point due;
        bool held = false;
        drv::byte_vector reply;
    };
    std::mutex pending_mu_;
    std::condition_variable pending_cv_;
    std::vector<pending_answer> pending_;
    std::chrono::milliseconds delay_{0};
    std::optional<drv::request_kind> held_kind_;
    bool stopping_ = false;
    std::thread sender_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::u16string, node> tree_;
    std::map<std::uint32_t, std::u16string> handles_;
    std::uint32_t next_handle_ = 0x100;
    std::int64_t made_time_ = 1700000000;
    std::map<std::u16string, std::uint32_t> short_reads_;
    std::u16string stalled_;
    std::set<std::u16string> refused_writes_;
    std::set<std::u16string> refused_syncs_;
    std::vector<logged_request> log_;
    std::map<std::uint32_t, std::uint8_t> acks_;
    std::vector<std::uint32_t> gone_;
    platform::unique_fd cache_file_;
    std::uint64_t cache_end_ = 0;
    std::uint64_t next_pin_ = 0;
    bool send_fd_ = false; // the answer being made goes with the cache file (serve thread)
    std::size_t fds_sent_ = 0;
};

} // namespace qmfs_test
