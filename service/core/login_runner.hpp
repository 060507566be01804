#pragma once
// Logins on threads of their own, each within an overall time limit: a server that answers slowly,
// a byte at a time, or never, holds up only the login that went to it. A login past its limit is
// given up at once; its thread runs on until the network gives up too, and then drops what it got.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <thread>

class login_runner {
public:
    // Logins of one user (not root) still running past their limit; more are refused at once.
    static constexpr std::size_t max_late_per_user = 8;

    login_runner() = default;
    ~login_runner() { join_all(); }
    login_runner(const login_runner&) = delete;
    login_runner& operator=(const login_runner&) = delete;

    // Runs login on its own thread and waits up to limit_ms for its result. nullopt when the limit
    // passed (late then runs on that thread once login returns) or when too many of the user's
    // logins still run late. What login throws is thrown here.
    std::optional<int> run(uid_t uid, std::function<int()> login, std::function<void()> late, std::uint32_t limit_ms);
    // Waits for every login thread (service stop).
    void join_all();

private:
    struct outcome {
        std::mutex lock;
        std::condition_variable done_cv;
        bool done = false;
        bool abandoned = false;
        int result = 0;
        std::exception_ptr failure; // what the login threw, thrown again to its caller
    };
    struct running {
        uid_t uid = 0;
        std::shared_ptr<outcome> state;
        std::thread thread;
    };
    // Joins the threads whose login returned; lock_ held.
    void reap();

    std::mutex lock_;
    std::list<running> threads_;
};
