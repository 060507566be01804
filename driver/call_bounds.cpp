/*
 * Each bounds becomes its thread's current one and, when destroyed, restores the one it hid, so
 * nested bounds must end in reverse order on the thread that made them. give_up ends a wait based
 * on the interrupt, the time already waited and a look at the caller's signals. next_look says
 * when that answer can change.
 */
#include "driver/call_bounds.hpp"

#include "driver/caller_signals.hpp"

#include <algorithm>
#include <cerrno>

namespace qmfs {

namespace {

thread_local call_bounds* current_bounds = nullptr;

} // namespace

call_bounds::call_bounds(clock::time_point deadline, pid_t caller)
    : deadline_(deadline), caller_(caller), outer_(current_bounds)
{
    current_bounds = this;
}

call_bounds::~call_bounds() { current_bounds = outer_; }

call_bounds* call_bounds::current() { return current_bounds; }

bool call_bounds::give_up(bool applies_nothing, clock::time_point since)
{
    if (ended())
        return true;
    if (!interrupted())
        return false;
    const auto now = clock::now();
    bool end = applies_nothing && now - since >= caught_signal_wait;
    // The first interrupted ask looks at once because next_signal_look_ starts at min; later asks
    // look at most once every signal_look.
    if (!end && now >= next_signal_look_) {
        next_signal_look_ = now + signal_look;
        end = caller_ == 0 || caller_is_ending(caller_);
    }
    if (end)
        ended_.store(true, std::memory_order_release);
    return end;
}

call_bounds::clock::time_point call_bounds::next_look(bool applies_nothing, clock::time_point since) const
{
    if (ended())
        return clock::time_point::min();
    if (!interrupted())
        return clock::time_point::max();
    const auto next = std::max(next_signal_look_, clock::now());
    return applies_nothing ? std::min(next, since + caught_signal_wait) : next;
}

int unanswered_errno()
{
    const call_bounds* b = call_bounds::current();
    return b != nullptr && b->ended() ? EINTR : EIO;
}

} // namespace qmfs
