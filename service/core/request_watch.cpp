#include "service/core/request_watch.hpp"

#include "service/remote/thread_cancel.hpp"

#include <algorithm>

request_watch::request_watch(std::chrono::milliseconds bound) : bound_(bound), thread_([this] { run(); }) { }

request_watch::~request_watch()
{
    {
        std::lock_guard hold(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void request_watch::set_bound(std::chrono::milliseconds bound)
{
    std::lock_guard hold(lock_);
    bound_ = bound;
}

request_watch::served::served(request_watch& watch) : watch_(watch), cancel_(get_thread_cancel_event())
{
    bool sooner;
    {
        std::lock_guard hold(watch_.lock_);
        id_ = watch_.next_id_++;
        const auto deadline = clock::now() + watch_.bound_;
        watch_.watched_[id_] = { deadline, &cancel_, false };
        // Every request has the same bound, so the watch rarely needs waking for a new one.
        sooner = deadline < watch_.wake_at_;
    }
    if (sooner) watch_.wake_.notify_all();
}

request_watch::served::~served()
{
    std::lock_guard hold(watch_.lock_);
    auto it = watch_.watched_.find(id_);
    // Under the lock, so the watch cannot set the event again once it is taken back.
    if (it->second.cancelled) reset_cancel_event(cancel_);
    watch_.watched_.erase(it);
}

void request_watch::run()
{
    std::unique_lock hold(lock_);
    while (!stop_) {
        const auto now = clock::now();
        auto next = clock::time_point::max();
        for (auto& [id, w] : watched_) {
            if (w.deadline <= now) {
                w.cancel->set();
                w.cancelled = true;
                next = std::min(next, now + tick);
            } else {
                next = std::min(next, w.deadline);
            }
        }
        wake_at_ = next;
        if (next == clock::time_point::max())
            wake_.wait(hold);
        else
            wake_.wait_until(hold, next);
    }
}
