#pragma once
// The driver requests the workers serve, each with the time by which the driver has answered its
// caller on its own (DriverRequestTimeout). A request still being served after that has nobody
// waiting for it: its worker's cancel event is set, and set again while the request goes on (a new
// transfer resets it), so a server that stalls or trickles does not hold the worker. FTP waits end
// on the event; a WebDAV request ends by its own read time-out.

#include "platform/event.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

class request_watch {
public:
    using clock = std::chrono::steady_clock;

    explicit request_watch(std::chrono::milliseconds bound);
    ~request_watch();
    // For requests from now on: the driver reads its bound when it starts, and so does the service.
    void set_bound(std::chrono::milliseconds bound);
    request_watch(const request_watch&) = delete;
    request_watch& operator=(const request_watch&) = delete;

    // One request served by the calling thread, watched while this lives; its end takes back a
    // cancel that came from the watch.
    class served {
    public:
        explicit served(request_watch& watch);
        ~served();
        served(const served&) = delete;
        served& operator=(const served&) = delete;

    private:
        request_watch& watch_;
        std::uint64_t id_;
        platform::event& cancel_;
    };

    // How often an overdue request's cancel event is set again.
    static constexpr std::chrono::milliseconds tick{100};

private:
    struct watched {
        clock::time_point deadline;
        platform::event* cancel = nullptr;
        bool cancelled = false;
    };
    void run();

    std::chrono::milliseconds bound_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::map<std::uint64_t, watched> watched_;
    std::uint64_t next_id_ = 1;
    clock::time_point next_look_ = clock::time_point::min(); // when the watch looks again
    bool stop_ = false;
    std::thread thread_;
};
