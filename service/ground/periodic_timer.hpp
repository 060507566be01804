#pragma once
// A callback run every period. The timer is armed and expires on the service thread (through its
// APCs, so only while that thread waits alertably); each expiry queues one job on the work queue
// and a worker runs the callback, under the timer's own recursive lock. Expiries while a job is
// still queued add nothing, so a queue nobody drains holds at most one job per timer.
// Deleting the timer stops it: it waits for a running callback, and afterwards the callback never
// runs again. A callback may delete its own timer.

#include "platform/apc.hpp"
#include "platform/critical_section.hpp"

#include <cstdint>
#include <functional>
#include <memory>

class work_queue;

class periodic_timer {
public:
    // On the service thread and the service work queue.
    periodic_timer(std::int32_t period_ms, std::function<void()> callback);
    periodic_timer(std::int32_t period_ms, std::function<void()> callback, work_queue& queue,
                   platform::apc_target service);
    ~periodic_timer();
    periodic_timer(const periodic_timer&) = delete;
    periodic_timer& operator=(const periodic_timer&) = delete;

    struct state;

private:
    std::shared_ptr<platform::critical_section> lock_;
    state* state_;
};
