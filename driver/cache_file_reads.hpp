#pragma once
// A drive's cache file as the service handed it over for mapped reads, and the release of the
// blocks of mapped reads once the kernel has their bytes. Releases are one-way messages; pins
// answered while one is being sent go out together with the next.

#include "protocol/driver_records.hpp"
#include "platform/unique_fd.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qmfs {

class cache_file_reads {
public:
    // Sends one release request (built for the drive); false when it could not go (the service
    // then lets the pins go after its bound).
    using poster = std::function<bool(drv::byte_vector)>;
    cache_file_reads(std::uint32_t drive_index, std::uint16_t generation, poster post);

    struct held {
        std::uint64_t store = 0; // 0: no cache file yet
        std::shared_ptr<platform::unique_fd> fd;
    };
    held current() const;
    // The cache file of the store a reply named (replacing an older store's).
    void keep(std::uint64_t store, std::shared_ptr<platform::unique_fd> fd);
    // A mapped read was answered (or given up): its blocks go back to the service.
    void answered(std::uint64_t pin);

private:
    const std::uint32_t drive_index_;
    const std::uint16_t generation_;
    poster post_;
    mutable std::mutex mu_;
    held held_;
    std::vector<std::uint64_t> pending_;
    bool sending_ = false;
};

} // namespace qmfs
