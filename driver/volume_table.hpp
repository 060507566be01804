#pragma once
// The volumes qmfs holds, by drive index: what the mount records, write-protect and notify orders
// act on.

#include "driver/job_queue.hpp"
#include "protocol/driver_records.hpp"
#include "driver/request_channel.hpp"
#include "driver/volume.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace qmfs {

class volume_table {
public:
    // Work that may block goes to `later`, never onto the device thread that calls this table.
    volume_table(request_channel& channel, job_queue& later) : channel_(channel), later_(later) {}
    ~volume_table();

    // A mount record: 1 when accepted (the volume then mounts and acknowledges on its own), 0 for an
    // index beyond what requests carry or one still in use.
    std::uint8_t mount(const drv::mount_record& record);
    // A removal record: 1 when the volume exists; acknowledges, then lets the volume go (drive gone
    // follows once its last open file has closed).
    std::uint8_t remove(const drv::mount_record& record);
    // The first free index for a new service: one past the highest index still held.
    std::uint32_t connections();
    bool set_write_protect(std::uint32_t index, bool protect);
    bool notify(std::uint32_t index, std::uint32_t handle);

    // Every volume goes (the service's pipe ended, or qmfs stops).
    void stop_all();
    // Waits until every volume's session has ended; false when some still serve open files.
    bool wait_all_gone(int timeout_ms);

private:
    void reap();
    void on_gone(std::uint32_t index);

    request_channel& channel_;
    job_queue& later_;
    std::mutex mu_;
    std::condition_variable gone_;
    std::map<std::uint32_t, std::shared_ptr<volume>> volumes_; // shared with queued jobs
};

} // namespace qmfs
