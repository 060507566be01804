#pragma once
// One thread running queued jobs in order: for work the device thread hands off because it may
// block (a post into a full drive pipe, a cache invalidation waiting on a page that a read holds),
// while the service may be waiting for the device thread's answer to a control call.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qmfs {

class job_queue {
public:
    job_queue();
    ~job_queue(); // runs what is queued, then stops
    job_queue(const job_queue&) = delete;
    job_queue& operator=(const job_queue&) = delete;

    void push(std::function<void()> job);

private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace qmfs
