/*
 * Caps the requests running at once on each drive. admit runs a request while the drive's busy
 * count is below cap_, or when its queue is already full, and otherwise queues a copy. next hands
 * a finishing runner the next queued request, or lowers the count and erases the lane at zero.
 */
#include "service/core/drive_lanes.hpp"

bool drive_lanes::admit(std::uint32_t drive, std::span<const std::uint8_t> request)
{
    std::lock_guard hold(lock_);
    lane& l = lanes_[drive];
    if (l.busy < cap_ || l.waiting.size() >= max_queued_) {
        ++l.busy;
        return true;
    }
    l.waiting.emplace_back(request.begin(), request.end());
    return false;
}

std::optional<drive_lanes::message> drive_lanes::next(std::uint32_t drive)
{
    std::lock_guard hold(lock_);
    auto it = lanes_.find(drive);
    if (it == lanes_.end()) return std::nullopt;
    lane& l = it->second;
    if (!l.waiting.empty()) {
        message m = std::move(l.waiting.front());
        l.waiting.pop_front();
        return m;
    }
    if (--l.busy == 0) lanes_.erase(it);
    return std::nullopt;
}
