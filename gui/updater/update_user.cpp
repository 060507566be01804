/*
 * Delivers progress values to the dialog's sink under one lock and skips a repeat of the last
 * delivered value. A value reported while no sink is set is kept and handed over when a sink
 * arrives.
 */
#include "gui/updater/update_user.hpp"

namespace updater {

void update_user::SetProgressSink(std::function<void(int)> sink)
{
    std::lock_guard guard(lock_);
    sink_ = std::move(sink);
    if (sink_ && latest_percent_ != last_percent_) {
        sink_(latest_percent_);
        last_percent_ = latest_percent_;
    }
}

void update_user::DetachProgressSink()
{
    {
        std::lock_guard guard(lock_);
        sink_ = nullptr;
    }
    // This is signalled only after the lock is released, so a waiter resumes only once no sink
    // call can still be running.
    dialog_closed_.set();
}

void update_user::ReportProgress(int percent)
{
    std::lock_guard guard(lock_);
    latest_percent_ = percent;
    if (percent == last_percent_ || !sink_) return;
    sink_(percent);
    last_percent_ = percent;
}

} // namespace updater
