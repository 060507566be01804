#pragma once
// The read-ahead engine's threads: made on demand up to a limit, reused most-recently-idle first,
// and ended after a while without work.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace filesys {

class worker_pool {
public:
    static constexpr std::size_t max_threads = 50;

    struct thread_record {
        std::function<void()> job;
        bool in_use = false;
        bool return_to_idle = false;
        bool stop = false;
        std::thread thread;
        std::binary_semaphore start{0};
        std::binary_semaphore done{0};
        uint32_t idle_since = 0;
    };

    explicit worker_pool(uint32_t idle_timeout_ms = 5000);
    ~worker_pool();
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    // A thread for one job, or null when all are busy or none can be made. With return_to_idle
    // the thread goes back to the idle list when the job ends.
    thread_record* take(bool return_to_idle);
    // Hands the job to the taken thread; returns once the thread has it.
    void dispatch(thread_record* t, std::function<void()> job);
    // Ends threads idle for at least the idle time-out (at most once per half of it).
    void sweep_idle();
    // Ends every thread; the pool can be used again afterwards.
    void stop_all();

    std::size_t threads() const;
    std::size_t idle_threads() const;

    // How many threads the pool makes at most (up to max_threads; threads already made above a
    // new limit end in their time) and after how long idle ones end.
    struct limits_t {
        std::size_t threads;
        uint32_t idle_timeout_ms;
        bool operator==(const limits_t&) const = default;
    };
    void set_limits(limits_t limits);
    limits_t limits() const;

private:
    void body(thread_record* t);
    // Puts a thread whose job ended back on the idle list (under the pool lock).
    void return_to_idle(thread_record* t);
    void end_thread(thread_record* t);

    mutable std::mutex lock_;
    std::array<thread_record, max_threads> records_;
    std::vector<thread_record*> idle_;    // the most recently idled last
    std::vector<thread_record*> busy_;
    std::vector<thread_record*> created_;
    std::vector<thread_record*> free_;
    std::binary_semaphore started_{0}; // a new thread runs (creators hold lock_, so one at a time)
    std::size_t limit_ = max_threads;
    uint32_t idle_timeout_;
    uint32_t last_sweep_;
};

} // namespace filesys
