/*
 * One lock guards both the deque and the ready event, so the event is set whenever jobs wait;
 * run_one pops under the lock, then runs the job unlocked.
 */
#include "service/ground/work_queue.hpp"

#include <mutex>

void work_queue::push(job j)
{
    std::lock_guard lk(lock_);
    jobs_.push_back(j);
    ready_.set();
}

bool work_queue::pop(job& out)
{
    std::lock_guard lk(lock_);
    if (jobs_.empty())
        return false;
    // Reset before removing the last job, under push's lock, so no concurrent push's set is
    // undone.
    if (jobs_.size() == 1)
        ready_.reset();
    out = jobs_.front();
    jobs_.pop_front();
    return true;
}

bool work_queue::run_one()
{
    job j;
    if (!pop(j))
        return false;
    j.routine(j.arg);
    return true;
}

std::size_t work_queue::size() const
{
    std::lock_guard lk(lock_);
    return jobs_.size();
}

work_queue& service_work_queue()
{
    static work_queue queue;
    return queue;
}
