/*
 * One worker thread, started in the constructor, takes jobs off the deque under mu_ and runs each
 * one with the lock released, in push order. The destructor sets stop_, wakes the worker and joins
 * it.
 */
#include "driver/job_queue.hpp"

namespace qmfs {

job_queue::job_queue() : thread_([this] { run(); }) {}

job_queue::~job_queue()
{
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void job_queue::push(std::function<void()> job)
{
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
}

void job_queue::run()
{
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        // Returns only when stop_ is set and the deque is empty, so jobs pushed before destruction
        // still run.
        if (jobs_.empty())
            return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

} // namespace qmfs
