#pragma once
// The drive manager's queue of {routine, argument} jobs, drained by its worker threads. Its event
// is signalled while at least one job is queued, so workers can wait on it beside other objects.

#include "platform/critical_section.hpp"
#include "platform/event.hpp"

#include <cstddef>
#include <deque>

class work_queue {
public:
    struct job {
        void (*routine)(void*) = nullptr;
        void* arg = nullptr;
    };

    work_queue() = default;
    work_queue(const work_queue&) = delete;
    work_queue& operator=(const work_queue&) = delete;

    void push(job j);
    // Worker side, after waking on ready(): takes the front job (resetting the event when it is
    // the last one) or returns false when another worker took it first.
    bool pop(job& out);
    // Runs the front job, if any, outside the lock; true when one ran.
    bool run_one();

    platform::event& ready() noexcept { return ready_; }
    std::size_t size() const;

private:
    platform::event ready_{true, false};
    mutable platform::critical_section lock_;
    std::deque<job> jobs_;
};

// The queue every periodic timer feeds; the drive manager's workers drain it. It lives as long as
// the process, so no timer expiry can reach a queue that is gone.
work_queue& service_work_queue();
