#pragma once
// The delayed modifier's queue: first in, first out, the action being replayed stays at the head
// until it is finished, and the queue is full while it holds `capacity` actions or more.
// Callers that wait are held back while it is full; the others are queued beyond it.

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
            not_full_.wait(guard, [&] { return queue_.size() < capacity_; });
        if (upload_file != nullptr)
            uploads_.insert(upload_file);
        queue_.push_back(std::move(a));
        work_.notify_all();
    }

    // Returns once the queue holds fewer than `capacity` actions.
    void wait_not_full()
    {
        std::unique_lock guard(lock_);
        not_full_.wait(guard, [&] { return queue_.size() < capacity_; });
    }

    // The head action without removing it, or null when none came within the time-out.
    Action* head(std::chrono::milliseconds timeout)
    {
        std::unique_lock guard(lock_);
        work_.wait_for(guard, timeout, [&] { return !queue_.empty(); });
        return queue_.empty() ? nullptr : queue_.front().get();
    }

    // Removes and destroys the head action after its replay.
    void pop_head()
    {
        std::unique_ptr<Action> done;
        {
            std::lock_guard guard(lock_);
            if (queue_.empty())
                return;
            done = std::move(queue_.front());
            queue_.pop_front();
        }
        not_full_.notify_all();
        drained_.notify_all();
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
        uploads_.clear();
        not_full_.notify_all();
        drained_.notify_all();
        return out;
    }

    void wake() { work_.notify_all(); }

private:
    const unsigned capacity_;
    mutable std::mutex lock_;
    std::condition_variable not_full_;
    std::condition_variable work_;
    std::condition_variable drained_;
    std::deque<std::unique_ptr<Action>> queue_;
    std::set<file*> uploads_;
};

} // namespace filesys
