#pragma once
// Manual- and auto-reset events on an eventfd, usable in wait_any.

#include "platform/unique_fd.hpp"
#include "platform/wait.hpp"

#include <mutex>

namespace platform {

class event final : public waitable {
public:
    event(bool manual_reset, bool initially_set);
    event(const event&) = delete;
    event& operator=(const event&) = delete;

    void set();
    void reset();
    bool is_set() const;
    // True when the event was signalled (and, for auto reset, taken) within timeout_ms.
    bool wait(std::uint32_t timeout_ms);

    int fd() const noexcept override { return fd_.get(); }
    bool try_acquire() override;

private:
    // The eventfd counter is 1 exactly while set_ is true, so poll sees the state.
    mutable std::mutex mu_;
    unique_fd fd_;
    const bool manual_;
    bool set_ = false;
};

} // namespace platform
