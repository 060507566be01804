#include "service/core/driver_device.hpp"

#include "platform/paths.hpp"
#include "platform/wait.hpp"

#include <algorithm>

bool driver_device::open(std::uint32_t wait_ms, std::error_code& ec)
{
    const auto path = platform::paths::device_path();
    for (std::uint32_t waited = 0;; waited += 50) {
        platform::message_pipe p = platform::message_pipe::connect(path, ec);
        if (p.valid()) {
            std::lock_guard hold(pipe_lock_);
            pipe_ = std::make_shared<platform::message_pipe>(std::move(p));
            return true;
        }
        if (waited >= wait_ms) return false;
        platform::sleep_ms(50);
    }
}

bool driver_device::is_open() const { return current() != nullptr; }

void driver_device::close()
{
    std::lock_guard hold(pipe_lock_);
    pipe_.reset();
}

std::shared_ptr<platform::message_pipe> driver_device::current() const
{
    std::lock_guard hold(pipe_lock_);
    return pipe_;
}

bool driver_device::call(std::uint32_t code, drv::byte_span input, drv::byte_vector& output, std::uint32_t& error)
{
    error = error_gen_failure;
    auto pipe = current();
    if (!pipe) return false;
    std::lock_guard hold(call_lock_);
    const auto message = drv::encode(drv::ctl_call{ code, static_cast<std::uint32_t>(output.size()), input });
    if (pipe->write(message).status != platform::pipe_status::ok) return false;
    if (!pipe->wait_readable(static_cast<int>(answer_wait_ms))) return false;
    drv::byte_vector answer(drv::ctl_answer_head + output.size());
    std::size_t got = 0;
    for (;;) {
        auto r = pipe->read(std::span(answer).subspan(got));
        if (r.status == platform::pipe_status::more_data) {
            // An answer longer than asked for: keep what fits, drop the rest of the message.
            got += r.bytes;
            if (got == answer.size()) answer.resize(answer.size() * 2);
            continue;
        }
        if (r.status != platform::pipe_status::ok) return false;
        got += r.bytes;
        break;
    }
    answer.resize(got);
    auto decoded = drv::decode_ctl_answer(answer);
    if (!decoded) return false;
    error = decoded->error;
    if (decoded->error != drv::error_success) return false;
    std::copy_n(decoded->output.begin(), std::min(decoded->output.size(), output.size()), output.begin());
    return true;
}

bool driver_device::send_reply(drv::byte_span reply)
{
    return send_reply(std::span(&reply, 1));
}

bool driver_device::send_reply(std::span<const drv::byte_span> parts)
{
    auto pipe = current();
    if (!pipe) return false;
    std::size_t size = 0;
    for (const auto& part : parts) size += part.size();
    const auto head = drv::encode_ctl_head(drv::CTL_REPLY, size, 0);
    std::vector<drv::byte_span> all{ head };
    all.insert(all.end(), parts.begin(), parts.end());
    return pipe->write(std::span<const drv::byte_span>(all)).status == platform::pipe_status::ok;
}
