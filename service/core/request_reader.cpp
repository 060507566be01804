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

read_outcome read_request(platform::message_pipe& pipe, platform::event& stop, std::vector<std::uint8_t>& buffer,
                          std::size_t& length)
{
    readable ready(pipe.fd());
    platform::waitable* objects[] = { &stop, &ready };
    if (platform::wait_any(objects, platform::infinite) == 0) return read_outcome::stop;
    if (auto size = pipe.peek_size(); size.status == platform::pipe_status::ok && size.bytes > buffer.size())
        buffer.resize(std::min(size.bytes, max_presized_request));
    if (buffer.empty()) buffer.resize(1);
    length = 0;
    for (;;) {
        auto r = pipe.read(std::span(buffer).subspan(length));
        if (r.status == platform::pipe_status::more_data) {
            length += r.bytes;
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (r.status != platform::pipe_status::ok) return read_outcome::ended;
        length += r.bytes;
        return read_outcome::message;
    }
}
