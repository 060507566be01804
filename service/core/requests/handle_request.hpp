#pragma once
// The one entry point from a driver worker into the request handlers: one whole request message of
// any kind but the drive manager's own (9, drive gone; 13, mount acknowledgement). Each handler finds
// its drive, works on the drive's cached tree and sends exactly the reply its kind gets; a malformed
// request gets its kind's failure reply, a message too short for a header or of a kind without
// replies gets none.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class drv_mgr;
class iconnection;

// One per worker thread.
struct drive_context {
    drv_mgr& drives;
    std::vector<std::uint8_t> reply_buffer; // reused by the large replies (read, list)
};

// Sends one reply to the driver (CTL_REPLY); a failed send is not reported.
class reply_sender {
public:
    // One reply made of parts, in order.
    virtual void send(std::span<const std::span<const std::uint8_t>> parts) = 0;
    // The same, only if it goes without waiting for the driver to take earlier replies: true when
    // sent, false (nothing sent) otherwise.
    virtual bool send_now(std::span<const std::span<const std::uint8_t>>) { return false; }
    void send(std::span<const std::uint8_t> reply) { send(std::span(&reply, 1)); }
    // One reply carrying a copy of the descriptor fd; false (nothing sent) where a sender cannot.
    virtual bool send_with_fd(std::span<const std::span<const std::uint8_t>>, int) { return false; }

protected:
    ~reply_sender() = default;
};

void handle_driver_request(drive_context& context, std::span<const std::uint8_t> message, reply_sender& sender);

// The drives a request can name, as the handlers see the drive table.
class drive_lookup {
public:
    // The drive at that index, or null when the index is past the table or its entry is empty.
    virtual std::shared_ptr<iconnection> drive(std::uint32_t index) = 0;
    // The first mounted drive whose mount point is that letter (upper case), or null.
    virtual std::shared_ptr<iconnection> letter_drive(char16_t letter) = 0;

protected:
    ~drive_lookup() = default;
};

// handle_driver_request over any drive table.
void handle_request(drive_lookup& drives, std::vector<std::uint8_t>& reply_buffer,
                    std::span<const std::uint8_t> message, reply_sender& sender);
