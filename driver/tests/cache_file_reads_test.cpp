// The driver's hold on a drive's cache file and the release of mapped reads' pins.

#include "driver/cache_file_reads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Every pin answered goes back exactly once, in releases of this drive, however many threads
// answer at once; pins answered while a release is being sent ride with the next one.
TEST(cache_file_reads, every_pin_goes_back_once_from_many_threads)
{
    std::mutex mu;
    std::vector<std::uint64_t> released;
    std::atomic<int> releases{0};
    qmfs::cache_file_reads reads(7, 0, [&](drv::byte_vector bytes) {
        const auto r = drv::decode_release_request(bytes);
        EXPECT_TRUE(r);
        if (!r)
            return false;
        EXPECT_EQ(r->h.drive_index, 7u);
        std::this_thread::sleep_for(std::chrono::microseconds(200)); // others answer meanwhile
        std::lock_guard lock(mu);
        released.insert(released.end(), r->pins.begin(), r->pins.end());
        ++releases;
        return true;
    });
    constexpr int threads = 8, per_thread = 200;
    std::vector<std::thread> answering;
    for (int t = 0; t < threads; ++t)
        answering.emplace_back([&reads, t] {
            for (int i = 0; i < per_thread; ++i)
                reads.answered(static_cast<std::uint64_t>(t) * 1000 + static_cast<std::uint64_t>(i) + 1);
        });
    for (auto& t : answering)
        t.join();
    std::sort(released.begin(), released.end());
    std::vector<std::uint64_t> expected;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < per_thread; ++i)
            expected.push_back(static_cast<std::uint64_t>(t) * 1000 + static_cast<std::uint64_t>(i) + 1);
    EXPECT_EQ(released, expected);
    EXPECT_LT(releases.load(), threads * per_thread) << "no pin went with another's release";
}

// The cache file is kept per store; nothing without a descriptor or a store replaces it.
TEST(cache_file_reads, keeps_the_latest_stores_file)
{
    qmfs::cache_file_reads reads(0, 0, [](drv::byte_vector) { return true; });
    EXPECT_EQ(reads.current().store, 0u);
    EXPECT_FALSE(reads.current().fd);
    auto first = std::make_shared<platform::unique_fd>(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    reads.keep(5, first);
    EXPECT_EQ(reads.current().store, 5u);
    EXPECT_EQ(reads.current().fd, first);
    reads.keep(6, nullptr);
    reads.keep(0, std::make_shared<platform::unique_fd>(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    reads.keep(7, std::make_shared<platform::unique_fd>());
    EXPECT_EQ(reads.current().store, 5u) << "replaced by nothing usable";
    auto second = std::make_shared<platform::unique_fd>(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    reads.keep(8, second);
    EXPECT_EQ(reads.current().store, 8u);
    EXPECT_EQ(reads.current().fd, second);
}

} // namespace
