/*
 * Builds each test drive's tree over its own in-memory server, with small cache sizes, short
 * replay retries and a silent log. Space and label queries read and write one copy under one
 * mutex. drain polls the tree's queue of changes. The table finds a drive either by index, where
 * an index past the end or a null entry gives null, or by comparing the mount point with the
 * letter followed by a colon.
 */
#include "service/core/tests/request_drives.hpp"

#include <chrono>
#include <thread>

namespace requests::testing {

test_drive::test_drive(const std::string& cache_folder, unsigned number, std::u16string mount_point)
    : mount_point_(std::move(mount_point))
{
    filesys::geometry_config config;
    config.cache_folder = cache_folder;
    config.cache_number = number;
    config.initial_cache_size = 16;
    config.cache_size_increment = 8;
    config.replay_retries.attempts = 2;
    config.replay_retries.first_delay = std::chrono::milliseconds(1);
    config.replay_retries.max_delay = std::chrono::milliseconds(5);
    config.replay_retries.drain_limit = std::chrono::milliseconds(2000);
    config.log = [](const std::string&) {};
    // The drive passes itself twice, as connection and as geometry callback, along with its own
    // server, so the tree must be gone before this object is.
    geo_ = std::make_unique<filesys::geometry>(this, this, &server, config);
}

test_drive::~test_drive()
{
    // The tree replays into the server on its own thread: it goes first.
    geo_.reset();
}

space_info test_drive::get_space_info()
{
    std::lock_guard guard(lock_);
    return space_;
}

void test_drive::set_volume_label(const std::u16string& label)
{
    std::lock_guard guard(lock_);
    space_.volume_label = label;
}

void test_drive::set_space_info(const space_info& info)
{
    std::lock_guard guard(lock_);
    space_ = info;
}

bool test_drive::drain()
{
    // Polls every 2 ms for at most 10 s. The count is read once more after the loop, so a queue
    // that empties right at the deadline still counts as drained.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (geo_->queued_changes() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return geo_->queued_changes() == 0;
}

std::shared_ptr<iconnection> test_drive_table::drive(std::uint32_t index)
{
    return index < drives.size() ? drives[index] : nullptr;
}

std::shared_ptr<iconnection> test_drive_table::letter_drive(char16_t letter)
{
    for (const auto& d : drives)
        if (d && d->get_mount_point() == std::u16string{letter, u':'})
            return d;
    return nullptr;
}

} // namespace requests::testing
