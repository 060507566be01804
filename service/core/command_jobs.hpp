#pragma once
// Commands that wait on a server or a driver (logins, mounts, unmounts) and the clean-up of a client
// that went away run on threads of their own, so that the main loop answers every other client
// meanwhile. The main loop waits on ready() and collects what finished.

#include "platform/event.hpp"
#include "service/core/pipe_client.hpp"

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

class command_jobs {
public:
    struct finished {
        pipe_client* client = nullptr; // null: a job of no client
        dispatch_result result = dispatch_result::done;
    };

    command_jobs() = default;
    ~command_jobs() { wait_all(); }
    command_jobs(const command_jobs&) = delete;
    command_jobs& operator=(const command_jobs&) = delete;

    // Runs work on a thread of its own; its result comes back from collect with client. False
    // (nothing runs) when no thread can be made.
    bool start(pipe_client* client, std::function<dispatch_result()> work);
    // The jobs that ended since the last call, their threads joined.
    std::vector<finished> collect();
    std::size_t running() const;
    // Set while a finished job waits to be collected.
    platform::event& ready() noexcept { return ready_; }
    // Waits for every job and drops their results.
    void wait_all();

private:
    struct job {
        pipe_client* client = nullptr;
        std::thread thread;
        bool done = false;
        dispatch_result result = dispatch_result::done;
    };

    mutable std::mutex lock_;
    std::list<job> jobs_;
    platform::event ready_ { true, false };
};
