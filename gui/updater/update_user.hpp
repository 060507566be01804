#pragma once
// The record one update check shares with the ask callback and the update dialog: the user's
// answer, the dialog's progress sink, and the events that cancel the download and report the
// dialog gone.

#include "platform/event.hpp"

#include <atomic>
#include <functional>
#include <mutex>

namespace updater {

class update_user {
public:
    explicit update_user(platform::event& cancel) : cancel_(cancel) { }
    update_user(const update_user&) = delete;
    update_user& operator=(const update_user&) = delete;

    std::atomic<bool> accepted { false }; // written by the ask callback

    // Stores the sink. A value reported before the sink came is handed to it at once, so a dialog
    // that opens after a fast download (or its failure) still closes.
    void SetProgressSink(std::function<void(int)> sink);
    // Clears the sink, then signals the dialog-closed event.
    void DetachProgressSink();
    void Cancel() { cancel_.set(); }
    // Hands a changed value to the sink, under the lock.
    void ReportProgress(int percent);

    platform::event& cancel_event() { return cancel_; }
    platform::event& dialog_closed() { return dialog_closed_; }

private:
    std::mutex lock_; // held while the sink runs, so the dialog cannot go during a call
    std::function<void(int)> sink_;
    platform::event& cancel_;
    platform::event dialog_closed_ { true, false };
    int last_percent_ = 0;    // last value delivered to a sink
    int latest_percent_ = 0;  // last value reported
};

} // namespace updater
