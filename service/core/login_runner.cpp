/*
 * Runs each login on its own thread, with a shared outcome that links the caller and the thread
 * through a mutex and condition variable. The caller waits up to its limit; on timeout it marks
 * the outcome abandoned, and the thread later runs late. Threads are joined lazily by reap on the
 * next run, and join_all joins the rest.
 */
#include "service/core/login_runner.hpp"

#include <algorithm>
#include <chrono>

void login_runner::reap()
{
    for (auto it = threads_.begin(); it != threads_.end();) {
        bool done;
        {
            std::lock_guard hold(it->state->lock);
            done = it->state->done;
        }
        if (!done) {
            ++it;
            continue;
        }
        // done is set before the thread's last steps, so this join also waits for late when the
        // login was abandoned.
        it->thread.join();
        it = threads_.erase(it);
    }
}

std::optional<int> login_runner::run(uid_t uid, std::function<int()> login, std::function<void()> late,
                                     std::uint32_t limit_ms)
{
    auto state = std::make_shared<outcome>();
    {
        std::lock_guard hold(lock_);
        reap();
        // Root is never limited. Example: with 8 of uid 1000's logins still running after reap, a
        // ninth returns nullopt without starting a thread.
        if (uid != 0
            && static_cast<std::size_t>(std::count_if(threads_.begin(), threads_.end(),
                                                      [&](const running& r) { return r.uid == uid; }))
                >= max_late_per_user)
            return std::nullopt;
        threads_.push_back({ uid, state, std::thread([state, login = std::move(login), late = std::move(late)] {
                                 int result = 0;
                                 std::exception_ptr failure;
                                 try {
                                     result = login();
                                 } catch (...) {
                                     failure = std::current_exception();
                                 }
                                 bool abandoned;
                                 {
                                     std::lock_guard done(state->lock);
                                     state->done = true;
                                     state->result = result;
                                     state->failure = failure;
                                     // abandoned is read under the same lock that sets done, so
                                     // either the caller sees done in time or it had already
                                     // marked the outcome abandoned and late runs, outside the
                                     // lock.
                                     abandoned = state->abandoned;
                                 }
                                 state->done_cv.notify_all();
                                 if (abandoned && late) late();
                             }) });
    }
    std::unique_lock wait(state->lock);
    // The predicate form handles spurious wakeups; abandoned is set while the lock from the wait
    // is still held.
    if (!state->done_cv.wait_for(wait, std::chrono::milliseconds(limit_ms), [&] { return state->done; })) {
        state->abandoned = true;
        return std::nullopt;
    }
    if (state->failure) std::rethrow_exception(state->failure);
    return state->result;
}

void login_runner::join_all()
{
    std::list<running> all;
    {
        std::lock_guard hold(lock_);
        // Swapping under the lock and joining outside it lets run keep working; threads started
        // afterwards are not joined by this call.
        all.swap(threads_);
    }
    for (auto& r : all)
        if (r.thread.joinable()) r.thread.join();
}
