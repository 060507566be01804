// A hosted storage service on 127.0.0.1 and a free port, speaking the binary protocol: it checks
// each request's layout and stamp against the one password it knows, records what came, and answers
// each command as the test says: properly, not at all (a stall), refused, or with replies that lie
// about their own lengths. No real service can run here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"
#include "service/remote/storage_record.hpp"

class fake_storage_server {
public:
    enum class behaviour {
        answer,         // the share list, or the space text as set (however it reads)
        stall,          // reads the request and never answers
        refuse,         // a result other than success
        no_data,        // success with no data
        short_data,     // announces more data than it sends, then closes
        lying_count,    // a share or entry list whose count exceeds its records
    };
    struct request {
        storage::header head;
        std::string user;   // from the payload
        bool stamp_ok = false;
        bool magic_ok = false;
        std::vector<std::uint8_t> extra;  // the command's bytes after the stamp's payload
    };

    explicit fake_storage_server(std::string password);
    ~fake_storage_server();
    fake_storage_server(const fake_storage_server&) = delete;
    fake_storage_server& operator=(const fake_storage_server&) = delete;

    std::uint16_t port() const { return port_; }
    void set_shares(std::vector<storage::share_record> shares);
    void set_space(std::string text);
    // The entry list's entries (command 48).
    void set_entries(std::vector<storage::entry> entries);
    void set_behaviour(std::uint32_t command, behaviour b);

    std::vector<request> requests();
    std::size_t count(std::uint32_t command);

private:
    void accept_loop();
    void serve(int fd);
    std::vector<std::uint8_t> answer(const request& r);

    std::string password_;
    platform::unique_fd listener_;
    std::uint16_t port_ = 0;
    std::mutex lock_;
    std::condition_variable stopped_cv_;
    bool stopping_ = false;
    std::vector<storage::share_record> shares_;
    std::string space_;
    std::vector<storage::entry> entries_;
    std::map<std::uint32_t, behaviour> behaviours_;
    std::vector<request> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};
