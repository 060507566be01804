/*
 * Holds the latest store and file handle under a mutex. Answered pins go back to the driver as
 * release requests, batched so that only one thread posts at a time.
 */
#include "driver/cache_file_reads.hpp"

#include <algorithm>

namespace qmfs {

cache_file_reads::cache_file_reads(std::uint32_t drive_index, std::uint16_t generation, poster post)
    : drive_index_(drive_index), generation_(generation), post_(std::move(post))
{
}

cache_file_reads::held cache_file_reads::current() const
{
    std::lock_guard lock(mu_);
    return held_;
}

void cache_file_reads::keep(std::uint64_t store, std::shared_ptr<platform::unique_fd> fd)
{
    // A zero store, or a missing or invalid handle, leaves the held pair as it was.
    if (store == 0 || !fd || !*fd)
        return;
    std::lock_guard lock(mu_);
    held_ = {store, std::move(fd)};
}

void cache_file_reads::answered(std::uint64_t pin)
{
    std::unique_lock lock(mu_);
    pending_.push_back(pin);
    if (sending_)
        return; // the thread sending now takes it along
    sending_ = true;
    while (!pending_.empty()) {
        drv::release_request release{{drv::request_kind::release, drive_index_, 0, 0, generation_}, {}};
        // Each request carries at most max_released_pins pins, oldest first.
        const std::size_t n = std::min(pending_.size(), drv::max_released_pins);
        release.pins.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        // The lock is dropped while posting, so other threads can queue pins; the loop sends those
        // too before clearing sending_.
        lock.unlock();
        post_(drv::encode(release));
        lock.lock();
    }
    sending_ = false;
}

} // namespace qmfs
