#pragma once
// What the commands and the drive manager ask of the drive statistics: subscriptions per client,
// the activity block of the 'us' reply, and forgetting clients and drives. Every transfer of a
// subscribed drive reaches it through the transfer observers of remote access.

#include "platform/message_pipe.hpp"
#include "service/remote/transfer_observer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class iconnection;

class statistics : public itransfer_statistics {
public:
    using drives = std::vector<std::shared_ptr<iconnection>>;
    // The 'us' reply must travel in one pipe message: obtain leaves what does not fit for the next call.
    static constexpr std::size_t max_reply = platform::max_pipe_message;

    virtual void set_to_gather(std::uint32_t client_id, std::uint32_t kind_mask, const drives& list) = 0;
    virtual void set_update_interval(std::uint32_t client_id, std::uint32_t interval_ms, std::uint8_t flag,
                                     std::uint32_t identifier, const drives& list) = 0;
    virtual void forget_client(std::uint32_t client_id) = 0;
    virtual void drop_drives(const drives& list) = 0;
    // Appends the activity block to `reply`, whose first bytes are the reply's head.
    virtual void obtain(std::vector<std::uint8_t>& reply, std::uint32_t client_id, bool extended,
                        const drives& list) = 0;
};

// The service's statistics (statistics_ns::statistics_impl).
std::unique_ptr<statistics> make_statistics();
