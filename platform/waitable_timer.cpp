/*
 * Backs each timer with a core that is shared between the timer object, the mailbox of the thread
 * that gave a completion, and the fake-tick list. A real timer arms a monotonic timerfd. A fake
 * one stores a tick deadline, and advance_fake_timers writes to the core's eventfd once that
 * deadline passes. An expiry makes the descriptor readable: try_acquire either takes it or just
 * checks it, and on_alert reads it and runs the completion. set always cancels first, so the old
 * completion source and any pending fake expiry are gone before the timer is armed again.
 */
#include "platform/waitable_timer.hpp"

#include "platform/apc.hpp"
#include "platform/tick.hpp"
#include "platform/unique_fd.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

namespace platform {

// Shared between the timer, its owner thread's mailbox (as the source of its completion) and,
// on the fake tick, the fake-timer list.
struct waitable_timer::core final : detail::alert_source {
    core(bool manual, bool fake);
    ~core() override;

    bool on_alert() override;
    bool consume();

    const bool manual;
    const bool fake;
    unique_fd fd; // timerfd, or an eventfd that the fake tick writes to

    std::mutex mu;
    std::function<void()> completion;
    std::shared_ptr<detail::apc_mailbox> owner;
    // The id returned by add_alert_source, kept so that cancel can remove exactly this
    // registration.
    std::uint64_t source_id = 0;
    // Fake tick only: next expiry and period.
    bool armed = false;
    std::uint32_t due = 0;
    std::uint32_t period = 0;
};

namespace {

// Guards the set of fake timers. advance_fake_timers takes it before each core's mu, so nothing
// may take them in the other order.
std::mutex fake_mu;
std::set<waitable_timer::core*>& fake_timers()
{
    static std::set<waitable_timer::core*> timers;
    return timers;
}

[[noreturn]] void throw_errno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void drain(int fd)
{
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
}

} // namespace

void detail::advance_fake_timers(std::uint32_t now)
{
    std::lock_guard fl(fake_mu);
    for (auto* c : fake_timers()) {
        std::lock_guard lk(c->mu);
        // The signed difference survives tick wrap-around: with due = 0xFFFFFFF0 and now = 5, now
        // - due is 21, so the timer is due.
        if (!c->armed || static_cast<std::int32_t>(now - c->due) < 0)
            continue;
        const std::uint64_t one = 1;
        // The eventfd is not a semaphore, so expiries that pile up before a read are summed and
        // taken by that one read.
        [[maybe_unused]] auto n = ::write(c->fd.get(), &one, sizeof one);
        if (c->period == 0) {
            c->armed = false;
        } else {
            const std::uint32_t late = now - c->due;
            // Skips the missed periods with one write. For example, due 100, period 30, now 175
            // gives late 75 and 75/30 + 1 = 3, so the new due is 190.
            c->due += (late / c->period + 1) * c->period;
        }
    }
}

waitable_timer::core::core(bool manual_reset, bool fake_clock)
    : manual(manual_reset)
    , fake(fake_clock)
    , fd(fake ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)
              : ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK))
{
    // A negative result from eventfd or timerfd_create leaves fd empty.
    if (!fd)
        throw_errno("waitable_timer");
    if (fake) {
        std::lock_guard fl(fake_mu);
        fake_timers().insert(this);
    }
}

waitable_timer::core::~core()
{
    if (fake) {
        std::lock_guard fl(fake_mu);
        fake_timers().erase(this);
    }
}

bool waitable_timer::core::consume()
{
    std::uint64_t count = 0;
    return ::read(fd.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

bool waitable_timer::core::on_alert()
{
    // The nonblocking read fails when no expiry is pending; false then tells the mailbox that
    // nothing ran.
    if (!consume())
        return false;
    std::function<void()> fn;
    {
        std::lock_guard lk(mu);
        // The completion is copied under mu and run after the lock is released, so a completion
        // may itself call set or cancel, which lock mu.
        fn = completion;
    }
    if (fn)
        fn();
    return true;
}

// Whether the timer uses the fake tick is fixed here, at construction.
waitable_timer::waitable_timer(bool manual_reset)
    : core_(std::make_shared<core>(manual_reset, detail::fake_tick_active()))
{
}

waitable_timer::~waitable_timer()
{
    cancel();
}

void waitable_timer::set(std::uint32_t due_ms, std::uint32_t period_ms, std::function<void()> completion)
{
    cancel();
    {
        // This scope closes before advance_fake_timers is called below, because that function
        // locks this same mu again.
        std::lock_guard lk(core_->mu);
        if (completion) {
            core_->completion = std::move(completion);
            core_->owner = detail::current_mailbox();
            // core_ is passed as a shared_ptr, so the mailbox keeps the core alive while it is
            // registered as a source.
            core_->source_id = detail::add_alert_source(*core_->owner, core_->fd.get(), core_);
        }
        if (!core_->fake) {
            itimerspec due{};
            // For example, due_ms 1500 becomes 1 s plus 500,000,000 ns. Flags 0 below make the
            // time relative to now.
            due.it_value.tv_sec = due_ms / 1000;
            due.it_value.tv_nsec = static_cast<long>(due_ms % 1000) * 1000000L;
            if (due_ms == 0)
                due.it_value.tv_nsec = 1; // zero would disarm
            due.it_interval.tv_sec = period_ms / 1000;
            due.it_interval.tv_nsec = static_cast<long>(period_ms % 1000) * 1000000L;
            if (::timerfd_settime(core_->fd.get(), 0, &due, nullptr) != 0)
                throw_errno("timerfd_settime");
            return;
        }
        // The sum may wrap modulo 2^32; advance_fake_timers compares it through a signed
        // difference.
        core_->due = tick_count() + due_ms;
        core_->period = period_ms;
        core_->armed = true;
    }
    // Due at once: fire without waiting for the next advance.
    if (due_ms == 0)
        detail::advance_fake_timers(tick_count());
}

void waitable_timer::cancel()
{
    // old is declared before the lock guard, so the dropped completion is destroyed only after mu
    // has been released.
    std::function<void()> old;
    std::lock_guard lk(core_->mu);
    if (core_->owner) {
        detail::remove_alert_source(*core_->owner, core_->source_id);
        core_->owner.reset();
        old = std::move(core_->completion);
        core_->completion = nullptr;
    }
    if (core_->fake) {
        core_->armed = false;
        // Reads the pending count away, so a fake timer is no longer readable after a cancel.
        drain(core_->fd.get());
    } else {
        const itimerspec off{};
        ::timerfd_settime(core_->fd.get(), 0, &off, nullptr);
    }
}

int waitable_timer::fd() const noexcept
{
    return core_->fd.get();
}

bool waitable_timer::try_acquire()
{
    // An auto-reset timer consumes the expiry. A manual one only polls, so it stays readable for
    // later waits.
    if (!core_->manual)
        return core_->consume();
    pollfd p{core_->fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

} // namespace platform
