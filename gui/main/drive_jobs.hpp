#pragma once
// The mount and unmount threads of the window. Each runs one client-library call off the GUI
// thread and hands its result back through post, which queues a call to the GUI thread; the
// threads touch nothing else of the window. At most one mount and one unmount run at a time.

#include "gui/main/drive_api.hpp"
#include "gui/main/mount_block.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace main_window {

inline constexpr std::u16string_view mounted_drive_label = u"Quillmap";

class DriveJobs {
public:
    // Runs a closure on the GUI thread (queued, never at once).
    using Post = std::function<void(std::function<void()>)>;

    DriveJobs(DriveApi& api, Post post) : api_(api), post_(std::move(post)) { }
    ~DriveJobs(); // waits for running threads
    DriveJobs(const DriveJobs&) = delete;
    DriveJobs& operator=(const DriveJobs&) = delete;

    // MountDrive with the block, then the label "Quillmap" on success; done(result) on the GUI
    // thread. False (and nothing runs) while a mount runs.
    bool StartMount(std::unique_ptr<MountBlock> block, std::function<void(int result)> done);
    // UnmountDrive of the drive; done(result) on the GUI thread. False while an unmount runs.
    bool StartUnmount(std::string drive, std::function<void(int result)> done);

    bool Mounting() const { return mounting_; }
    bool Unmounting() const { return unmounting_; }

private:
    DriveApi& api_;
    Post post_;
    std::atomic<bool> mounting_ { false };
    std::atomic<bool> unmounting_ { false };
    std::jthread mountThread_;
    std::jthread unmountThread_;
};

} // namespace main_window
