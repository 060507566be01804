// The service's end of the device socket against a scripted driver: every call reads the answer
// to its own call, also after an earlier call gave up waiting.

#include "platform/message_pipe.hpp"
#include "platform/paths.hpp"
#include "service/core/driver_device.hpp"
#include "service/ground/tests/temp_root.hpp"

#include <poll.h>

#include <filesystem>
#include <optional>
#include <thread>

namespace {

using DriverDevice = temp_root_test;

std::optional<drv::byte_vector> read_call(platform::message_pipe& pipe)
{
    drv::byte_vector buf(4096);
    auto r = pipe.read(buf);
    if (r.status != platform::pipe_status::ok) return std::nullopt;
    buf.resize(r.bytes);
    return buf;
}

TEST_F(DriverDevice, AnAnswerThatCameTooLateIsDroppedByTheNextCall)
{
    std::filesystem::create_directories(platform::paths::device_path().parent_path());
    std::error_code ec;
    auto server = platform::message_pipe_server::listen(platform::paths::device_path(), ec);
    ASSERT_FALSE(ec) << ec.message();
    const drv::byte_vector late { 1, 1, 1, 1 }, own { 2, 2, 2, 2 };
    // The driver answers the first call only once the second has come, then both in order.
    std::thread driver([&] {
        pollfd waiting { server.fd(), POLLIN, 0 };
        if (::poll(&waiting, 1, 30000) != 1) return;
        std::error_code accept_ec;
        auto pipe = server.accept(accept_ec);
        if (!pipe.valid() || !pipe.wait_readable(30000)) return;
        pipe.set_nonblocking(false);
        if (!read_call(pipe) || !read_call(pipe)) return;
        pipe.write(drv::encode(drv::ctl_answer { drv::error_success, late }));
        pipe.write(drv::encode(drv::ctl_answer { drv::error_success, own }));
        read_call(pipe); // until the service closes
    });

    driver_device device;
    ASSERT_TRUE(device.open(5000, ec));
    device.set_answer_wait(200);
    drv::byte_vector out(4);
    std::uint32_t error = 0;
    EXPECT_FALSE(device.call(drv::CTL_NOTIFY, drv::encode(drv::notify_request { 1, 1 }), out, error));
    EXPECT_EQ(error, driver_device::error_timeout);

    device.set_answer_wait(30000);
    out.assign(4, 0);
    EXPECT_TRUE(device.call(drv::CTL_NOTIFY, drv::encode(drv::notify_request { 1, 2 }), out, error));
    EXPECT_EQ(out, own);
    device.close();
    driver.join();
}

} // namespace
