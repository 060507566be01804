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
    {
        std::lock_guard hold(lock_);
        bound_ = bound;
    }
    // The watch may sleep up to the old bound; a shorter one needs it awake sooner.
    wake_.notify_all();
}

// A request's deadline is never before the watch's next look (at most one bound after its last),
// so starting one wakes nobody: the watch looks at it in time on its own.
request_watch::served::served(request_watch& watch) : watch_(watch), cancel_(get_thread_cancel_event())
{
    bool sooner;
    {
        std::lock_guard hold(watch_.lock_);
        id_ = watch_.next_id_++;
        const auto deadline = clock::now() + watch_.bound_;
        watch_.watched_[id_] = { deadline, &cancel_, false };
        sooner = deadline < watch_.next_look_;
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
        // With nothing overdue or watched, the next look is one bound away (a request started
        // sooner than that wakes the watch).
        auto next = now + std::max<clock::duration>(bound_, tick);
        for (auto& [id, w] : watched_) {
            if (w.deadline <= now) {
                w.cancel->set();
                w.cancelled = true;
                next = std::min(next, now + tick);
            } else {
                next = std::min(next, w.deadline);
            }
        }
        next_look_ = next;
        wake_.wait_until(hold, next);
    }
}
