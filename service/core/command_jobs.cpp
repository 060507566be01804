/*
 * Runs each long command on a std::thread of its own and hands its result back to the main loop.
 * start appends a job under lock_. The thread records its result and done flag under the same lock
 * and sets ready_. collect takes out finished jobs and joins their threads after releasing the
 * lock. std::list keeps the iterator each thread holds valid while other jobs are added or erased.
 */
#include "service/core/command_jobs.hpp"

#include "service/ground/service_log.hpp"

#include <exception>
#include <system_error>

bool command_jobs::start(pipe_client* client, std::function<dispatch_result()> work)
{
    std::lock_guard hold(lock_);
    auto it = jobs_.insert(jobs_.end(), job { client, {}, false, dispatch_result::done });
    // The job records its end under the lock, so only after its thread is stored here.
    try {
        it->thread = std::thread([this, it, work = std::move(work)] {
            // A job that throws reports drop, so the main loop drops its client.
            dispatch_result result = dispatch_result::drop;
            try {
                result = work();
            } catch (const std::exception& e) {
                log_event("Command failed: %s\r\n", e.what());
            }
            std::lock_guard done(lock_);
            it->done = true;
            it->result = result;
            ready_.set();
        });
    } catch (const std::system_error&) {
        jobs_.erase(it);
        log_event("Command failed: no thread for it\r\n");
        return false;
    }
    return true;
}

std::vector<command_jobs::finished> command_jobs::collect()
{
    std::vector<finished> out;
    std::vector<std::thread> ended;
    {
        std::lock_guard hold(lock_);
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (!it->done) {
                ++it;
                continue;
            }
            out.push_back({ it->client, it->result });
            ended.push_back(std::move(it->thread));
            it = jobs_.erase(it);
        }
        // ready_ is reset while lock_ is held, so a job that ends after this scan sets it again
        // and is not missed.
        ready_.reset();
    }
    for (auto& t : ended)
        t.join();
    return out;
}

std::size_t command_jobs::running() const
{
    std::lock_guard hold(lock_);
    return jobs_.size();
}

void command_jobs::wait_all()
{
    // Threads are joined without lock_, because each one takes lock_ to record its end and joining
    // under it would deadlock.
    std::vector<std::thread> all;
    {
        std::lock_guard hold(lock_);
        for (auto& j : jobs_)
            all.push_back(std::move(j.thread));
    }
    for (auto& t : all)
        if (t.joinable()) t.join();
    std::lock_guard hold(lock_);
    jobs_.clear();
    ready_.reset();
}
