#pragma once
// A driver in the test process: it serves the device socket and the drive pipe under QUILLMAP_ROOT,
// answers every control call as told, acknowledges mount records over the drive pipe (or not), and
// records what the service sent. Faults a real driver seldom shows: refusals, a version it does not
// speak, acknowledgements that never come, a pipe that ends.

#include "protocol/driver_records.hpp"
#include "platform/event.hpp"
#include "platform/message_pipe.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class fake_driver {
public:
    enum class ack_mode { done, refused, never };

    fake_driver();
    ~fake_driver();
    fake_driver(const fake_driver&) = delete;
    fake_driver& operator=(const fake_driver&) = delete;

    // What it answers; set before the service first calls.
    std::uint32_t connections = 0;
    std::uint32_t version = drv::interface_version;
    std::uint8_t accept_records = 1;
    ack_mode acks = ack_mode::done;
    // Kind 9 after an acknowledged removal record.
    bool report_drive_gone = true;
    // The first mount record is answered only when the next call comes on its link (as a driver
    // busy past the service's wait), and then as refused.
    bool late_first_mount_answer = false;

    // Ends the drive pipe from the driver's side, as a driver that went away.
    void end_pipe();
    // Sends a request message to the service (the drive pipe must be connected).
    bool send_request(const drv::byte_vector& message);

    std::vector<drv::mount_record> records() const;
    // The generation its requests carry for the volume last mounted at the index.
    std::uint16_t generation(std::uint32_t index) const;
    std::vector<std::uint32_t> calls() const; // control codes in order, CTL_REPLY included
    std::vector<drv::byte_vector> replies() const; // CTL_REPLY inputs
    std::vector<drv::byte_vector> inputs_of(std::uint32_t code) const;
    bool pipe_connected() const;
    std::size_t pipe_connections() const;

private:
    void device_loop();
    void pipe_loop();
    std::optional<drv::byte_vector> answer(const drv::ctl_call& call);

    platform::event stop_ { true, false };
    platform::message_pipe_server device_;
    platform::message_pipe_server pipe_server_;
    mutable std::mutex lock_;
    std::shared_ptr<platform::message_pipe> pipe_;
    std::size_t pipe_connections_ = 0;
    std::vector<drv::mount_record> records_;
    std::map<std::uint32_t, std::uint16_t> generations_;
    std::vector<std::uint32_t> calls_;
    std::vector<std::pair<std::uint32_t, drv::byte_vector>> inputs_;
    std::uint32_t next_request_id_ = 1;
    bool held_once_ = false;
    std::optional<drv::byte_vector> held_answer_; // written before the next answer
    std::thread device_thread_;
    std::thread pipe_thread_;
};
