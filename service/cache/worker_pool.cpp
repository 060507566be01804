/*
 * Runs jobs on up to limit_ threads drawn from a fixed array of records, whose pointers move
 * between free_ (no thread), created_ (a live thread) and idle_ or busy_. take reuses the most
 * recently idled thread or starts a new one, dispatch hands it a job through the start and done
 * semaphores, and body puts the thread back on idle_ after the job. sweep_idle and stop_all end
 * threads by dispatching a job that sets stop, then join them.
 */
#include "service/cache/worker_pool.hpp"

#include "platform/tick.hpp"

#include <algorithm>
#include <system_error>

namespace filesys {

namespace {

void erase_one(std::vector<worker_pool::thread_record*>& list, worker_pool::thread_record* t)
{
    auto it = std::find(list.begin(), list.end(), t);
    if (it != list.end())
        list.erase(it);
}

} // namespace

worker_pool::worker_pool(uint32_t idle_timeout_ms) : idle_timeout_(idle_timeout_ms), last_sweep_(platform::tick_count())
{
    for (auto& r : records_)
        free_.push_back(&r);
}

worker_pool::~worker_pool()
{
    stop_all();
}

worker_pool::thread_record* worker_pool::take(bool return_to_idle)
{
    std::unique_lock guard(lock_);
    thread_record* t = nullptr;
    if (!idle_.empty()) {
        t = idle_.back();
        idle_.pop_back();
    } else {
        if (free_.empty() || created_.size() >= limit_)
            return nullptr;
        t = free_.back();
        free_.pop_back();
        // A record ended earlier still has stop set; its old thread was joined, so assigning a new
        // thread to it is allowed.
        t->stop = false;
        try {
            t->thread = std::thread([this, t] { body(t); });
        } catch (const std::system_error&) {
            free_.push_back(t);
            return nullptr;
        }
        started_.acquire();
        created_.push_back(t);
    }
    t->in_use = true;
    t->return_to_idle = return_to_idle;
    busy_.push_back(t);
    return t;
}

void worker_pool::dispatch(thread_record* t, std::function<void()> job)
{
    // body moves the job out before it releases done, so this returns once the thread holds the
    // job, not when the job ends; a busy thread picks it up only after its current job.
    t->job = std::move(job);
    t->start.release();
    t->done.acquire();
}

void worker_pool::body(thread_record* t)
{
    started_.release();
    for (;;) {
        t->start.acquire();
        std::function<void()> job = std::move(t->job);
        t->job = nullptr;
        t->done.release();
        job();
        // A stop job ends the loop before lock_ is taken, so an ending thread never goes back on
        // idle_.
        if (t->stop)
            return;
        std::lock_guard guard(lock_);
        if (t->return_to_idle)
            return_to_idle(t);
    }
}

void worker_pool::return_to_idle(thread_record* t)
{
    erase_one(busy_, t);
    t->in_use = false;
    t->idle_since = platform::tick_count();
    idle_.push_back(t);
}

// Called without the pool lock, for a thread that no list hands out any more.
void worker_pool::end_thread(thread_record* t)
{
    dispatch(t, [t] { t->stop = true; });
    t->thread.join();
}

void worker_pool::sweep_idle()
{
    std::vector<thread_record*> ending;
    {
        std::lock_guard guard(lock_);
        const uint32_t now = platform::tick_count();
        if (now - last_sweep_ < idle_timeout_ / 2)
            return;
        last_sweep_ = now;
        // Threads being ended leave idle_ here, so take cannot hand them out; they stay in
        // created_ and count toward the limit until they are joined below.
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - (*it)->idle_since >= idle_timeout_) {
                ending.push_back(*it);
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (thread_record* t : ending)
        end_thread(t);
    std::lock_guard guard(lock_);
    for (thread_record* t : ending) {
        erase_one(created_, t);
        free_.push_back(t);
    }
}

void worker_pool::stop_all()
{
    std::vector<thread_record*> all;
    {
        std::lock_guard guard(lock_);
        all = created_;
    }
    // Busy threads end after their job; the caller has stopped every job first.
    for (thread_record* t : all) {
        {
            // in_use changes under the lock when a job ends.
            std::lock_guard guard(lock_);
            if (t->in_use)
                t->return_to_idle = false;
        }
        end_thread(t);
    }
    std::lock_guard guard(lock_);
    idle_.clear();
    busy_.clear();
    created_.clear();
    free_.clear();
    // All records, used or not, go back to free_, so the pool starts over.
    for (auto& r : records_) {
        r.in_use = false;
        free_.push_back(&r);
    }
}

void worker_pool::set_limits(limits_t limits)
{
    std::lock_guard guard(lock_);
    // Threads above a lowered limit are not ended here; take only refuses to start more, and the
    // extra threads end once they stay idle past the time-out.
    limit_ = std::min(limits.threads, max_threads);
    idle_timeout_ = limits.idle_timeout_ms;
}

worker_pool::limits_t worker_pool::limits() const
{
    std::lock_guard guard(lock_);
    return {limit_, idle_timeout_};
}

std::size_t worker_pool::threads() const
{
    std::lock_guard guard(lock_);
    return created_.size();
}

std::size_t worker_pool::idle_threads() const
{
    std::lock_guard guard(lock_);
    return idle_.size();
}

} // namespace filesys
