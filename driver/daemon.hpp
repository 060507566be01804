#pragma once
// The qmfs daemon: serves the device socket (<run>/qmfs: control calls from the service) and the
// drive pipe (<run>/pipe/corvessa_drive_service: requests to the service and their replies), and
// holds the volumes.

#include "driver/job_queue.hpp"
#include "driver/request_channel.hpp"
#include "driver/volume_table.hpp"
#include "platform/event.hpp"
#include "platform/message_pipe.hpp"

#include <atomic>
#include <system_error>
#include <thread>

namespace qmfs {

// The drive pipe's name; its path is where the message pipes live.
inline constexpr const char* drive_pipe_name = "corvessa_drive_service";

class daemon {
public:
    daemon();
    ~daemon();
    daemon(const daemon&) = delete;
    daemon& operator=(const daemon&) = delete;

    // Listens on both sockets and starts their threads; both are served before this returns, so a
    // service may connect at once.
    std::error_code start();
    // Stops serving, lets every volume go and waits up to timeout_ms for them; false when some
    // volume still had open files.
    bool stop(int timeout_ms);

    // One control call; the answer to send back, or nullopt for CTL_REPLY (which gets none).
    std::optional<drv::byte_vector> handle_call(const drv::ctl_call& call);

private:
    void device_loop();
    void pipe_loop();
    void service_gone();

    request_channel channel_;
    // The jobs use the volumes and the channel, so they end (drained) before either goes.
    volume_table volumes_{channel_, later_};
    job_queue later_;
    platform::event stop_{true, false};
    // Set once the service is gone: this driver is ending and takes no new service or call, so the
    // next service waits for it to go and starts a driver of its own.
    std::atomic<bool> ending_{false};
    platform::message_pipe_server device_;
    platform::message_pipe_server pipe_server_;
    std::thread device_thread_;
    std::thread pipe_thread_;
};

} // namespace qmfs
