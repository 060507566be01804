#pragma once
// Per-thread APC mailboxes. Any thread may queue a function to a thread's mailbox; the function
// runs on that thread, in queue order, the next time it waits alertably (wait_any, sleep_ms).

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

namespace detail {
class apc_mailbox;
}

// A thread's mailbox. Copyable; it may outlive its thread, after which queue() fails.
class apc_target {
public:
    apc_target() = default;
    // The calling thread's mailbox, made on first use.
    static apc_target current();

    // False when the target is empty or its thread has ended (the function is then dropped).
    bool queue(std::function<void()> fn) const;
    bool is_current_thread() const;
    explicit operator bool() const noexcept { return box_ != nullptr; }

private:
    explicit apc_target(std::shared_ptr<detail::apc_mailbox> box) : box_(std::move(box)) {}
    std::shared_ptr<detail::apc_mailbox> box_;
};

namespace detail {

// Something besides queued APCs that an alertable wait dispatches on its owner thread (the
// completion of a waitable timer). on_alert returns true when it ran something.
class alert_source {
public:
    virtual ~alert_source() = default;
    virtual bool on_alert() = 0;
};

// The calling thread's mailbox (made on first use).
std::shared_ptr<apc_mailbox> current_mailbox();

// Descriptor that polls readable while the mailbox may have work; alertable waits poll it.
int mailbox_alert_fd(apc_mailbox& box);
// Runs pending APCs and fired alert sources; owner thread only. True when anything ran.
bool mailbox_run_pending(apc_mailbox& box);
// Watches fd (readable = the source fired) until remove_alert_source; safe from any thread.
std::uint64_t add_alert_source(apc_mailbox& box, int fd, std::shared_ptr<alert_source> source);
void remove_alert_source(apc_mailbox& box, std::uint64_t id);

} // namespace detail

} // namespace platform
