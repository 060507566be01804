#pragma once
// One client of the command pipe: its end of the pipe, the buffer its messages are assembled in,
// its id, who it is, and a reply that is still waiting for room in the pipe.

#include "platform/message_pipe.hpp"
#include "platform/unique_fd.hpp"
#include "platform/wait.hpp"
#include "service/core/drv_mgr.hpp"

#include <cstdint>
#include <span>
#include <vector>

// What the main loop does after a command: drop the client, read its next message, or wait until
// the reply has gone.
enum class dispatch_result : std::uint8_t { drop = 0, done = 1, pending = 2, handed_over = 3 };

class pipe_client final : public platform::waitable {
public:
    static constexpr std::size_t initial_buffer = 1024;

    pipe_client(platform::message_pipe pipe, std::uint32_t client_id);

    platform::message_pipe pipe;
    std::vector<std::uint8_t> buffer;
    std::uint32_t received = 0;
    const std::uint32_t client_id;
    std::uint8_t extended_statistics = 0;
    std::uint8_t reply_pending = 0;
    // A command of this client runs off the main loop; the loop leaves the client alone meanwhile.
    bool busy = false;
    const platform::peer_credentials peer;

    command_caller caller() const { return { client_id, peer.uid }; }

    // Sends a whole reply: done when it went, pending when it waits in the client's own buffer for
    // room in the pipe (the main loop then waits for the pipe to become writable), drop on failure.
    dispatch_result send_reply(std::span<const std::uint8_t> reply);
    // Sends what send_reply kept back: done when it went, pending while there is still no room.
    dispatch_result flush_reply();

    // The object the main loop waits on: ready when a message (or the end of the pipe) can be read,
    // or, while a reply is pending, when the pipe has room for it.
    int fd() const noexcept override { return watch_.get(); }
    bool try_acquire() override;

private:
    void watch(bool for_write);

    platform::unique_fd watch_;
    std::vector<std::uint8_t> unsent_;
};
