#pragma once
// The file-system calls a volume serves right now, so that the kernel's interrupt reaches the call
// it names. libfuse hands an interrupt over on another thread, possibly while (or after) the call
// is being answered, so the interrupt looks its call up here, under a lock the call takes before
// its bounds go, rather than trusting a pointer it was given earlier.

#include "driver/call_bounds.hpp"
#include "driver/request_channel.hpp"

#include <fuse_lowlevel.h>

#include <mutex>
#include <unordered_map>

namespace qmfs {

class running_calls {
public:
    explicit running_calls(request_channel& channel) : channel_(channel) {}
    running_calls(const running_calls&) = delete;
    running_calls& operator=(const running_calls&) = delete;

    // One kernel request being served: its deadline is the channel's answer bound from now, and the
    // kernel's interrupt of it wakes whatever it waits for, to look at its caller's signals. The
    // serving thread's current bounds.
    class scope {
    public:
        scope(running_calls& calls, fuse_req_t req);
        ~scope();
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;

    private:
        running_calls& calls_;
        const fuse_req_t req_; // only a key once answered: libfuse frees it with the answer
        call_bounds bounds_;
    };

private:
    static void on_interrupt(fuse_req_t req, void* self);

    request_channel& channel_;
    std::mutex mu_;
    std::unordered_map<fuse_req_t, call_bounds*> calls_;
};

} // namespace qmfs
