#pragma once
// What bounds one file-system call, however many requests to the service it takes: the deadline
// set when the kernel's request arrived, and the kernel's interrupt (a signal to the program that
// waits). A thread serving a call has that call's bounds as its current ones while it serves it;
// the request channel waits no longer than they allow.

#include <atomic>
#include <chrono>

namespace qmfs {

class call_bounds {
public:
    using clock = std::chrono::steady_clock;

    // Becomes the calling thread's current bounds until it goes.
    explicit call_bounds(clock::time_point deadline);
    ~call_bounds();
    call_bounds(const call_bounds&) = delete;
    call_bounds& operator=(const call_bounds&) = delete;

    // The bounds of the call this thread serves, or null outside one.
    static call_bounds* current();

    clock::time_point deadline() const { return deadline_; }
    bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }
    // Interrupted, or past the deadline: no further request of the call is waited for.
    bool spent() const { return interrupted() || clock::now() >= deadline_; }
    // From any thread; whoever waits for the call's reply must be woken as well.
    void interrupt() { interrupted_.store(true, std::memory_order_release); }

private:
    const clock::time_point deadline_;
    std::atomic<bool> interrupted_{false};
    call_bounds* const outer_;
};

// The errno of a call the service did not answer: EINTR once the kernel interrupted the call, EIO
// otherwise (the service gone, or the deadline passed).
int unanswered_errno();

} // namespace qmfs
