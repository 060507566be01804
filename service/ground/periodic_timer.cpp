#include "service/ground/periodic_timer.hpp"

#include "service/ground/service_thread.hpp"
#include "service/ground/work_queue.hpp"

#include "platform/waitable_timer.hpp"

#include <atomic>
#include <mutex>

// Shared by the handle, the service thread's APCs and queued jobs; freed with the last reference.
struct periodic_timer::state {
    std::shared_ptr<platform::critical_section> lock;
    std::unique_ptr<platform::waitable_timer> timer; // null once stopped
    std::int32_t period = 0;
    std::atomic<std::int32_t> references{1};
    std::atomic<bool> job_queued{false};
    std::function<void()> callback;
    work_queue* queue = nullptr;
    platform::apc_target service;
};

namespace {

using state = periodic_timer::state;

void release(state* s)
{
    if (s->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete s;
}

// Drops the handle's reference when the release APC has run, or when the service thread ended
// and its mailbox dropped the APC unrun (no earlier APC of this timer can run then either).
struct releaser {
    explicit releaser(state* st) : s(st) {}
    releaser(const releaser&) = delete;
    releaser& operator=(const releaser&) = delete;
    ~releaser() { release(s); }
    state* s;
};

// A worker runs the callback unless the timer was stopped meanwhile.
void run(void* arg)
{
    auto* s = static_cast<state*>(arg);
    s->job_queued.store(false, std::memory_order_release);
    {
        std::lock_guard lk(*s->lock);
        if (s->timer)
            s->callback();
    }
    release(s);
}

// Service thread: one job per expiry, however many periods went by.
void on_expiry(state* s)
{
    if (s->job_queued.exchange(true, std::memory_order_acq_rel))
        return;
    s->references.fetch_add(1, std::memory_order_relaxed);
    s->queue->push({&run, s});
}

// Service thread: first expiry one period from now. A stop that came first left no timer.
void arm(state* s)
{
    std::lock_guard lk(*s->lock);
    if (!s->timer || s->period < 0)
        return;
    const auto period = static_cast<std::uint32_t>(s->period);
    s->timer->set(period, period, [s] { on_expiry(s); });
}

} // namespace

periodic_timer::periodic_timer(std::int32_t period_ms, std::function<void()> callback)
    : periodic_timer(period_ms, std::move(callback), service_work_queue(), service_thread())
{
}

periodic_timer::periodic_timer(std::int32_t period_ms, std::function<void()> callback, work_queue& queue,
                               platform::apc_target service)
    : lock_(std::make_shared<platform::critical_section>())
    , state_(new state)
{
    state_->lock = lock_;
    state_->timer = std::make_unique<platform::waitable_timer>(true);
    state_->period = period_ms;
    state_->callback = std::move(callback);
    state_->queue = &queue;
    state_->service = std::move(service);
    state* s = state_;
    // Without a service thread the timer never fires.
    state_->service.queue([s] { arm(s); });
}

periodic_timer::~periodic_timer()
{
    state* s = state_;
    {
        std::lock_guard lk(*lock_);
        s->timer.reset(); // cancels; no completion starts after this
    }
    // Behind every arming and expiry APC already queued for this timer, so they find it alive.
    s->service.queue([r = std::make_shared<releaser>(s)] {});
}
