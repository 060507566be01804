#pragma once
// The delayed modifier's queue: first in, first out; actions being replayed stay queued until they
// are finished, and the queue is full while it holds `capacity` actions or more. An action claimed
// to run beside the others (an upload) no longer counts once it runs: it holds nobody back.
// Callers that wait are held back while it is full; the others are queued beyond it. Every claimer
// asks with the same rules, so each change that may let an action start wakes one claimer alone,
// and a claimer that leaves another startable action behind wakes the next.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

namespace filesys {

struct file;

template <class Action>
class modifier_queue {
public:
    explicit modifier_queue(unsigned capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    unsigned capacity() const { return capacity_; }

    // Appends the action (waiting first while the queue is full when asked to); a given file joins
    // the upload set.
    void push(std::unique_ptr<Action> a, bool wait, file* upload_file = nullptr)
    {
        std::unique_lock guard(lock_);
        if (wait)
            not_full_.wait(guard, [&] { return counted() < capacity_; });
        if (upload_file != nullptr)
            uploads_.insert(upload_file);
        queue_.push_back(std::move(a));
        work_.notify_one();
    }

    // Returns once the queue holds fewer than `capacity` actions.
    void wait_not_full()
    {
        std::unique_lock guard(lock_);
        not_full_.wait(guard, [&] { return counted() < capacity_; });
    }

    // The next action to replay, marked running, or null when none may start within the time-out.
    // Actions start in queue order, so the running ones are the first of the queue. One starts
    // beside those already running only while fewer than `most` run and `overlaps(running, next)`
    // holds for each of them.
    template <class Overlaps>
    Action* claim(std::chrono::milliseconds timeout, unsigned most, Overlaps overlaps)
    {
        return claim(timeout, most, overlaps, [](const Action&) { return false; });
    }
    // As above; a claimed action for which `beside(action)` holds stops counting toward the
    // queue's fullness while it runs.
    template <class Overlaps, class Beside>
    Action* claim(std::chrono::milliseconds timeout, unsigned most, Overlaps overlaps, Beside beside)
    {
        std::unique_lock guard(lock_);
        Action* next = nullptr;
        work_.wait_for(guard, timeout, [&] { return (next = startable(most, overlaps)) != nullptr; });
        if (next == nullptr)
            return nullptr;
        ++running_;
        const bool more = startable(most, overlaps) != nullptr;
        const bool counted_no_more = beside(*next);
        if (counted_no_more)
            running_beside_.insert(next);
        guard.unlock();
        if (more)
            work_.notify_one();
        if (counted_no_more)
            not_full_.notify_all();
        return next;
    }

    // Removes and destroys a claimed action after its replay.
    void finish(Action* done)
    {
        std::unique_ptr<Action> gone;
        bool waiting = false;
        {
            std::lock_guard guard(lock_);
            auto end = queue_.begin() + static_cast<std::ptrdiff_t>(running_);
            auto it = std::find_if(queue_.begin(), end, [&](const auto& a) { return a.get() == done; });
            if (it == end)
                return;
            gone = std::move(*it);
            queue_.erase(it);
            --running_;
            running_beside_.erase(done);
            waiting = queue_.size() > running_;
        }
        not_full_.notify_all();
        drained_.notify_all();
        // What waited for this one may start now.
        if (waiting)
            work_.notify_one();
    }

    void leave_upload_set(file* f)
    {
        std::lock_guard guard(lock_);
        uploads_.erase(f);
    }

    std::set<file*> upload_set() const
    {
        std::lock_guard guard(lock_);
        return uploads_;
    }

    std::size_t size() const
    {
        std::lock_guard guard(lock_);
        return queue_.size();
    }

    // Waits until the queue is empty or the deadline passed; true when empty.
    bool wait_empty_until(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock guard(lock_);
        return drained_.wait_until(guard, deadline, [&] { return queue_.empty(); });
    }

    // Takes every queued action out (the caller logs and releases them).
    std::deque<std::unique_ptr<Action>> take_all()
    {
        std::lock_guard guard(lock_);
        std::deque<std::unique_ptr<Action>> out;
        out.swap(queue_);
        running_ = 0;
        running_beside_.clear();
        uploads_.clear();
        not_full_.notify_all();
        drained_.notify_all();
        return out;
    }

    void wake() { work_.notify_all(); }

private:
    // What makes the queue full: every queued action but those running beside the others.
    std::size_t counted() const { return queue_.size() - running_beside_.size(); }

    template <class Overlaps>
    Action* startable(unsigned most, Overlaps& overlaps) const
    {
        if (running_ >= queue_.size() || running_ >= most)
            return nullptr;
        Action* next = queue_[running_].get();
        for (std::size_t k = 0; k < running_; ++k) {
            if (!overlaps(*queue_[k], *next))
                return nullptr;
        }
        return next;
    }

    const unsigned capacity_;
    mutable std::mutex lock_;
    std::condition_variable not_full_;
    std::condition_variable work_;
    std::condition_variable drained_;
    std::deque<std::unique_ptr<Action>> queue_;
    std::set<file*> uploads_;
    std::size_t running_ = 0;
    std::set<const Action*> running_beside_;
};

} // namespace filesys
