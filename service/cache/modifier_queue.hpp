#pragma once
// The delayed modifier's queue: first in, first out; actions being replayed stay queued until they
// are finished, and the queue is full while it holds `capacity` actions or more. An action claimed
// to run beside the others (an upload) no longer counts once it runs: it holds nobody back.
// An action whose replay failed waits in its place for its retry (parked); meanwhile the actions
// after it that are apart from it (touch none of its paths) may start, and up to `parked_room`
// parked actions count toward fullness no more: a change that keeps failing holds back neither
// the changes of other paths nor the writers. Callers that wait are held back while it is full;
// the others are queued beyond it. Every claimer asks with the same rules, so each change that may
// let an action start wakes one claimer alone, and a claimer that leaves another startable action
// behind wakes the next.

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
    using clock = std::chrono::steady_clock;

    explicit modifier_queue(unsigned capacity, unsigned parked_room = 0)
        : capacity_(capacity == 0 ? 1 : capacity), parked_room_(parked_room)
    {
    }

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
        queue_.push_back(slot{std::move(a)});
        work_.notify_one();
    }

    // Returns once the queue holds fewer than `capacity` actions.
    void wait_not_full()
    {
        std::unique_lock guard(lock_);
        not_full_.wait(guard, [&] { return counted() < capacity_; });
    }

    // The next action to replay, marked running, or null when none may start within the time-out.
    // The next is the first action in queue order that neither runs nor waits for its retry. It
    // starts only while fewer than `most` run, `overlaps(running, next)` holds for each running
    // action, and `apart(parked, next)` for each parked action before it.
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
        return claim(timeout, most, overlaps, beside, [](const Action&, const Action&) { return false; });
    }
    template <class Overlaps, class Beside, class Apart>
    Action* claim(std::chrono::milliseconds timeout, unsigned most, Overlaps overlaps, Beside beside, Apart apart)
    {
        std::unique_lock guard(lock_);
        const auto deadline = clock::now() + timeout;
        std::size_t next;
        while (true) {
            if (closed_)
                return nullptr;
            const auto now = clock::now();
            next = startable(now, most, overlaps, apart);
            if (next != none || now >= deadline)
                break;
            // A parked action's retry time is a change too.
            work_.wait_until(guard, std::min(deadline, next_retry(now)));
        }
        if (next == none)
            return nullptr;
        slot& s = queue_[next];
        if (s.st == state::parked)
            --parked_;
        s.st = state::running;
        ++running_;
        Action* claimed = s.action.get();
        const bool more = startable(clock::now(), most, overlaps, apart) != none;
        const bool counted_no_more = beside(*claimed);
        if (counted_no_more)
            running_beside_.insert(claimed);
        guard.unlock();
        if (more)
            work_.notify_one();
        if (counted_no_more)
            not_full_.notify_all();
        return claimed;
    }

    // A claimed action whose replay failed waits `delay` in its place before it may be claimed
    // again.
    void park(Action* a, std::chrono::milliseconds delay)
    {
        {
            std::lock_guard guard(lock_);
            slot* s = find(a);
            if (s == nullptr || s->st != state::running)
                return;
            s->st = state::parked;
            s->retry_at = clock::now() + delay;
            --running_;
            ++parked_;
            running_beside_.erase(a);
        }
        not_full_.notify_all();
        // What waited for it to end may start now, if apart from it.
        work_.notify_one();
    }

    // Removes and destroys a claimed action after its replay.
    void finish(Action* done)
    {
        std::unique_ptr<Action> gone;
        bool waiting = false;
        {
            std::lock_guard guard(lock_);
            auto it = std::find_if(queue_.begin(), queue_.end(), [&](const slot& s) { return s.action.get() == done; });
            if (it == queue_.end() || it->st != state::running)
                return;
            gone = std::move(it->action);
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

    // Whether any queued action (running, parked or waiting) matches.
    template <class Pred>
    bool holds(Pred pred) const
    {
        std::lock_guard guard(lock_);
        return std::any_of(queue_.begin(), queue_.end(), [&](const slot& s) { return pred(*s.action); });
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
        for (slot& s : queue_)
            out.push_back(std::move(s.action));
        queue_.clear();
        running_ = 0;
        parked_ = 0;
        running_beside_.clear();
        uploads_.clear();
        not_full_.notify_all();
        drained_.notify_all();
        return out;
    }

    // Nothing is claimed any more (the drive is going): what is queued stays for take_all.
    void close()
    {
        {
            std::lock_guard guard(lock_);
            closed_ = true;
        }
        work_.notify_all();
    }

private:
    enum class state { waiting, running, parked };
    struct slot {
        std::unique_ptr<Action> action;
        state st = state::waiting;
        clock::time_point retry_at{};
    };
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    // What makes the queue full: every queued action but those running beside the others and the
    // parked ones that fit its room.
    std::size_t counted() const
    {
        return queue_.size() - running_beside_.size() - std::min<std::size_t>(parked_, parked_room_);
    }

    slot* find(const Action* a)
    {
        auto it = std::find_if(queue_.begin(), queue_.end(), [&](const slot& s) { return s.action.get() == a; });
        return it == queue_.end() ? nullptr : &*it;
    }

    // The earliest retry still to come, or the far future.
    clock::time_point next_retry(clock::time_point now) const
    {
        clock::time_point first = clock::time_point::max();
        for (const slot& s : queue_)
            if (s.st == state::parked && s.retry_at > now)
                first = std::min(first, s.retry_at);
        return first;
    }

    template <class Overlaps, class Apart>
    std::size_t startable(clock::time_point now, unsigned most, Overlaps& overlaps, Apart& apart) const
    {
        if (running_ >= most)
            return none;
        std::size_t next = none;
        for (std::size_t k = 0; k < queue_.size() && next == none; ++k) {
            const slot& s = queue_[k];
            if (s.st == state::waiting || (s.st == state::parked && s.retry_at <= now))
                next = k;
        }
        if (next == none)
            return none;
        const Action& a = *queue_[next].action;
        // Past the next one only running actions matter (those that went before a parked one).
        std::size_t running_seen = 0;
        for (std::size_t k = 0; k < queue_.size() && (k < next || running_seen < running_); ++k) {
            const slot& s = queue_[k];
            if (s.st == state::running) {
                ++running_seen;
                if (!overlaps(*s.action, a))
                    return none;
            } else if (k < next && s.st == state::parked && !apart(*s.action, a)) {
                return none;
            }
        }
        return next;
    }

    const unsigned capacity_;
    const unsigned parked_room_;
    mutable std::mutex lock_;
    std::condition_variable not_full_;
    std::condition_variable work_;
    std::condition_variable drained_;
    std::deque<slot> queue_;
    std::set<file*> uploads_;
    std::size_t running_ = 0;
    std::size_t parked_ = 0;
    std::set<const Action*> running_beside_;
    bool closed_ = false;
};

} // namespace filesys
