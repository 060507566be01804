#pragma once
// A non-recursive mutex that wait_any can wait on beside events (an eventfd semaphore with one
// token). Unlike a Windows mutex it is not released when its owner dies: hold it through
// std::lock_guard or unique_lock so every exit path releases it.

#include "platform/unique_fd.hpp"
#include "platform/wait.hpp"

namespace platform {

class waitable_mutex final : public waitable {
public:
    waitable_mutex();
    waitable_mutex(const waitable_mutex&) = delete;
    waitable_mutex& operator=(const waitable_mutex&) = delete;

    void lock();
    bool try_lock() { return try_acquire(); }
    void unlock();

    int fd() const noexcept override { return fd_.get(); }
    bool try_acquire() override;

private:
    unique_fd fd_;
};

} // namespace platform
