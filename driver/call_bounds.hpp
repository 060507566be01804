#pragma once
// What bounds one file-system call, however many requests to the service it takes: the deadline
// set when the kernel's request arrived, and the kernel's interrupt (a signal reached the program
// that waits). A thread serving a call has that call's bounds as its current ones while it serves
// it; the request channel waits no longer than they allow.
//
// An interrupt alone ends nothing: a program that catches its signal expects its file calls to
// complete (a kernel does not restart a call the driver answered EINTR, whatever SA_RESTART says).
// The call is given up at once only when the signal will end the program, and for a caught signal
// only once a request whose end applies nothing (a read, a lookup) has waited a second; a request
// that changes the file is waited for to its deadline, so no call that changed it answers failure.

#include <sys/types.h>

#include <atomic>
#include <chrono>

namespace qmfs {

class call_bounds {
public:
    using clock = std::chrono::steady_clock;

    // How long a request that applies nothing is still waited for once its caller caught a signal.
    static constexpr clock::duration caught_signal_wait = std::chrono::seconds(1);
    // How often the caller's signal state is looked at while an interrupted call waits (a second
    // signal, a Ctrl+C after a timer's tick, sends the driver no new interrupt).
    static constexpr clock::duration signal_look = std::chrono::milliseconds(100);

    // Becomes the calling thread's current bounds until it goes. caller: the thread the call serves
    // (0: unknown, then an interrupt ends the call at once).
    explicit call_bounds(clock::time_point deadline, pid_t caller = 0);
    ~call_bounds();
    call_bounds(const call_bounds&) = delete;
    call_bounds& operator=(const call_bounds&) = delete;

    // The bounds of the call this thread serves, or null outside one.
    static call_bounds* current();

    clock::time_point deadline() const { return deadline_; }
    bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }
    // Given up because of a signal: no further request of the call is sent, and it answers EINTR.
    bool ended() const { return ended_.load(std::memory_order_acquire); }
    // Ended, or past the deadline: no further request of the call is waited for.
    bool spent() const { return ended() || clock::now() >= deadline_; }
    // From any thread; whoever waits for the call's reply must be woken as well.
    void interrupt() { interrupted_.store(true, std::memory_order_release); }

    // Whether the wait for a request of the call, sent (or waiting to be sent) since `since`, ends
    // now; the call is ended then. applies_nothing: a request that changes nothing when it is
    // given up. Only the thread serving the call asks; it may read the caller's state in /proc.
    bool give_up(bool applies_nothing, clock::time_point since);
    // When give_up may answer otherwise at the latest, the interrupt aside.
    clock::time_point next_look(bool applies_nothing, clock::time_point since) const;

private:
    const clock::time_point deadline_;
    const pid_t caller_;
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> ended_{false};
    clock::time_point next_signal_look_ = clock::time_point::min();
    call_bounds* const outer_;
};

// The errno of a call the service did not answer: EINTR once the call was given up for a signal,
// EIO otherwise (the service gone, or the deadline passed).
int unanswered_errno();

} // namespace qmfs
