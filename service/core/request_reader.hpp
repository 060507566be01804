#pragma once
// The next driver request from the drive pipe, whole, into a worker's buffer.

#include "platform/event.hpp"
#include "platform/message_pipe.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

enum class read_outcome { message, stop, ended, job };

// A spare is sized up front for requests up to this size (twice the largest the driver sends); a
// longer one still arrives whole, the spare growing as its pieces come, and is not kept after.
inline constexpr std::size_t max_presized_request = 2 * platform::max_pipe_message;

// Buffers for requests longer than a worker's own (the largest writes): a few are kept for the next
// ones and shared by every worker, so their memory follows how many such requests are in hand at
// once, not how many workers ever read one.
class request_buffers {
public:
    explicit request_buffers(std::size_t keep) : keep_(keep) { }

    // A kept buffer, or an empty one.
    std::vector<std::uint8_t> take();
    // Kept while fewer than `keep` are and it is no longer than max_presized_request; freed otherwise.
    void give_back(std::vector<std::uint8_t> buffer);

private:
    std::mutex lock_;
    std::vector<std::vector<std::uint8_t>> kept_;
    const std::size_t keep_;
};

// Waits for the next request (or the stop) and reads it whole in one read: into `own` when it fits,
// otherwise into `large`, a buffer taken from `spares` and sized to the request, which the caller
// gives back once the request is done. `length` is the request's size. With `jobs`, a job queued
// meanwhile ends the wait too (read_outcome::job, nothing read).
read_outcome read_request(platform::message_pipe& pipe, platform::event& stop, std::vector<std::uint8_t>& own,
                          request_buffers& spares, std::vector<std::uint8_t>& large, std::size_t& length,
                          platform::event* jobs = nullptr);
