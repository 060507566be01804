/*
 * Runs each mount or unmount on its own thread, with one of each kind at a time. An atomic flag
 * turns away a second start, and the finished thread is joined before the next one takes its
 * place.
 */
#include "gui/main/drive_jobs.hpp"

namespace main_window {

DriveJobs::~DriveJobs() = default; // the jthreads join

bool DriveJobs::StartMount(std::unique_ptr<MountBlock> block, std::function<void(int)> done)
{
    if (mounting_.exchange(true)) return false;
    if (mountThread_.joinable()) mountThread_.join(); // the last one has posted its result
    mountThread_ = std::jthread([this, block = std::move(block), done = std::move(done)]() mutable {
        int result = api_.MountDrive(block->Params());
        if (result == ResultOk) api_.SetDriveLabel(block->DriveLetter(), std::u16string(mounted_drive_label));
        // The block is released before the flag clears, so a new mount never overlaps the old
        // block's life.
        block.reset();
        mounting_ = false;
        post_([done = std::move(done), result] { done(result); });
    });
    return true;
}

bool DriveJobs::StartUnmount(std::string drive, std::function<void(int)> done)
{
    if (unmounting_.exchange(true)) return false;
    if (unmountThread_.joinable()) unmountThread_.join();
    unmountThread_ = std::jthread([this, drive = std::move(drive), done = std::move(done)]() mutable {
        int result = api_.UnmountDrive(drive);
        unmounting_ = false;
        post_([done = std::move(done), result] { done(result); });
    });
    return true;
}

} // namespace main_window
