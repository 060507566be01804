// The end of a drive: every change made on it goes to the server before the tree goes, or is kept
// for the drive's owner when it cannot.

#include "service/cache/geometry.hpp"

#include <vector>

namespace filesys {

bool geometry::wait_changes_replayed()
{
    return wait_changes_replayed(std::chrono::steady_clock::now() + config_.replay_retries.drain_limit);
}

bool geometry::wait_changes_replayed(std::chrono::steady_clock::time_point deadline)
{
    const unsigned given_up_before = modifier_->given_up();
    const bool drained = modifier_->wait_drained(deadline);
    return drained && modifier_->given_up() == given_up_before;
}

bool geometry::held_by_programs()
{
    {
        std::lock_guard guard(root_lock_);
        if (root_->handles > 0)
            return true;
    }
    // A handle's count is guarded by its parent's lock, which the walk holds.
    return find_entry([](entry& e) { return e.handles > 0; });
}

bool geometry::finish_changes()
{
    return finish_changes(std::chrono::steady_clock::now() + config_.replay_retries.drain_limit);
}

bool geometry::finish_changes(std::chrono::steady_clock::time_point deadline)
{
    std::call_once(finished_, [this, deadline] {
        // No write comes any more: a stream can only be cut. Its file is dirty and goes up whole.
        stop_all_streams();
        const unsigned given_up_before = modifier_->given_up();
        queue_dirty_files();
        // The wait is bounded: what has not reached the server by then is kept for the owner. An
        // upload still running at the deadline is cut short; one that ends first counts as arrived.
        modifier_->wait_drained(deadline);
        const std::size_t missed = modifier_->stop();
        all_replayed_ = missed == 0 && modifier_->given_up() == given_up_before;
    });
    return all_replayed_;
}

std::size_t geometry::queue_dirty_files()
{
    struct taken {
        file* f;
        folder* parent;
        std::string path;
    };
    std::vector<taken> found;
    // Under the lock of the file's folder, which is its parent while the lock is held.
    for_each_file([&](file& f) {
        std::string path;
        if (!(f.flags & (delete_pending | deleted)) && take_upload(f, path))
            found.push_back(taken{&f, f.parent.load(), std::move(path)});
    });
    for (auto& t : found) {
        log("Upload queued at unmount for a file no cleanup queued: " + t.path + "\r\n");
        queue_upload(*t.f, t.parent, std::move(t.path));
    }
    return found.size();
}

} // namespace filesys
