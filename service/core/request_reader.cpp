/*
 * Reads one driver request per call from the drive pipe. read_request waits on stop, optional jobs
 * and the pipe, then peeks the size to choose the worker's own buffer or a shared spare. It then
 * reads in pieces, doubling the buffer on each more_data.
 */
#include "service/core/request_reader.hpp"

#include "platform/wait.hpp"

#include <poll.h>

#include <algorithm>

namespace {

// The drive pipe as something wait_any can wait on: ready while a message (or its end) is there.
class readable final : public platform::waitable {
public:
    explicit readable(int fd) : fd_(fd) { }
    int fd() const noexcept override { return fd_; }
    bool try_acquire() override
    {
        pollfd p { fd_, POLLIN, 0 };
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_;
};

} // namespace

std::vector<std::uint8_t> request_buffers::take()
{
    std::lock_guard hold(lock_);
    if (kept_.empty()) return {};
    std::vector<std::uint8_t> out = std::move(kept_.back());
    kept_.pop_back();
    return out;
}

void request_buffers::give_back(std::vector<std::uint8_t> buffer)
{
    if (buffer.empty() || buffer.size() > max_presized_request) return;
    std::lock_guard hold(lock_);
    if (kept_.size() < keep_) kept_.push_back(std::move(buffer));
}

read_outcome read_request(platform::message_pipe& pipe, platform::event& stop, std::vector<std::uint8_t>& own,
                          request_buffers& spares, std::vector<std::uint8_t>& large, std::size_t& length,
                          platform::event* jobs)
{
    readable ready(pipe.fd());
    // Jobs before the pipe, as the workers take them.
    platform::waitable* const with_jobs[] = { &stop, jobs, &ready };
    platform::waitable* const alone[] = { &stop, &ready };
    const std::size_t which = jobs != nullptr ? platform::wait_any(with_jobs, platform::infinite)
                                              : platform::wait_any(alone, platform::infinite);
    // Indices follow array order, so 0 is the stop event in either array.
    if (which == 0) return read_outcome::stop;
    if (jobs != nullptr && which == 1) return read_outcome::job;
    std::vector<std::uint8_t>* into = &own;
    // A failed peek leaves the read to own; the loop below grows own if it is too small.
    if (auto size = pipe.peek_size(); size.status == platform::pipe_status::ok && size.bytes > own.size()) {
        large = spares.take();
        // Capped at max_presized_request; a longer request is finished by doubling, and give_back
        // then drops that buffer.
        if (large.size() < size.bytes) large.resize(std::min(size.bytes, max_presized_request));
        into = &large;
    }
    std::vector<std::uint8_t>& buffer = *into;
    // One byte at least, so a first read can report more_data and start the doubling.
    if (buffer.empty()) buffer.resize(1);
    length = 0;
    for (;;) {
        auto r = pipe.read(std::span(buffer).subspan(length));
        if (r.status == platform::pipe_status::more_data) {
            length += r.bytes;
            // Example: own 1024 bytes, message 3000: 1024 read, grow to 2048, 1024 more, grow to
            // 4096, last 952 with ok, length 3000.
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Any other status, the pipe's end included, reports ended.
        if (r.status != platform::pipe_status::ok) return read_outcome::ended;
        length += r.bytes;
        return read_outcome::message;
    }
}
