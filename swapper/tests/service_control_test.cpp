#include "swapper/messages.hpp"
#include "swapper/service_control.hpp"
#include "swapper/tests/swap_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace swapper {
namespace {

using namespace swapper::test;
using platform::service_state;
using std::chrono::milliseconds;

// The waits of a stop, shortened so that a hung service is ended within a second.
service_timing quick()
{
    service_timing t;
    t.request_attempts = 3;
    t.status_polls = 5;
    t.poll_pause = milliseconds(20);
    return t;
}

class SwapperServiceControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "controlling a service needs root";
        fs::create_directories(root.path() / "opt");
        fs::copy_file(QM_FAKE_SERVICE, program);
        service.emplace(program);
    }

    temp_root root;
    fs::path program = root.path() / "opt" / "qmsvc";
    std::optional<installed_service> service;
};

TEST_F(SwapperServiceControl, StartsAndStops)
{
    stop_or_start_service(true);
    EXPECT_EQ(service->status().state, service_state::running);
    stop_or_start_service(true); // already running is fine
    const pid_t pid = service->status().pid;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), program);

    stop_or_start_service(false);
    EXPECT_EQ(service->status().state, service_state::stopped);
    int error = 0;
    EXPECT_TRUE(wait_until_writable(program, milliseconds(1), milliseconds(0), error)) << "the program file is free";
    stop_or_start_service(false); // a stopped service stops at once
}

// A user's own run of the same program file is never the service: whether the service stops by
// itself or has to be ended, that process lives on, and the stop does not wait for the file.
TEST_F(SwapperServiceControl, OnlyTheServicesOwnProcessIsEnded)
{
    for (const bool hung : { false, true }) {
        SCOPED_TRACE(hung ? "a service that ignores the stop" : "a service that stops");
        if (hung) ::setenv("QM_FAKE_SERVICE_MODE", "ignore-stop", 1);
        stop_or_start_service(true);
        ::unsetenv("QM_FAKE_SERVICE_MODE");
        const pid_t pid = service->status().pid;
        ASSERT_GT(pid, 0);
        const fs::path ready = root.path() / ("ready-" + std::to_string(hung));
        const pid_t user_run = start_program(program, { "hold", "60000", ready.string() });
        ASSERT_GT(user_run, 0);
        ASSERT_TRUE(wait_for_file(ready));

        EXPECT_NO_THROW(stop_or_start_service(false, quick()));
        EXPECT_EQ(service->status().state, service_state::stopped);
        // A service that stopped by itself may still be on its way out.
        auto service_process_ended = [&] {
            std::error_code gone;
            const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone);
            return gone || exe != program;
        };
        for (int i = 0; i < 500 && !service_process_ended(); ++i)
            std::this_thread::sleep_for(milliseconds(10));
        EXPECT_TRUE(service_process_ended());
        std::error_code user_gone;
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(user_run) + "/exe", user_gone), program)
            << "the other process of the same program lives on";

        // Nothing is signalled once the service has stopped.
        std::error_code ec;
        auto scm = platform::service_manager::open(platform::scm_access::all, ec);
        ASSERT_TRUE(scm);
        auto handle = scm->open_service(service_name, platform::service_access::all, ec);
        ASSERT_TRUE(handle);
        kill_service_process(*handle, program);
        EXPECT_EQ(::kill(user_run, 0), 0);
        ::kill(user_run, SIGKILL);
        wait_program(user_run);
    }
}

TEST(SwapperServiceControlErrors, ServiceNotInstalled)
{
    if (::geteuid() != 0) GTEST_SKIP() << "controlling a service needs root";
    temp_root root;
    for (bool start : { false, true }) {
        try {
            stop_or_start_service(start);
            ADD_FAILURE() << "no error";
        } catch (const swap_error& e) {
            EXPECT_STREQ(e.what(), "OpenService returned error");
        }
    }
}

TEST(SwapperServiceControlErrors, ProgramFileStaysBusy)
{
    temp_root root;
    const fs::path busy = root.path() / "busy";
    fs::copy_file(QM_FAKE_GUI, busy);
    pid_t holder = start_program(busy, { "hold", "3000", (root.path() / "ready").string() });
    ASSERT_TRUE(wait_for_file(root.path() / "ready"));
    int error = 0, slow_calls = 0;
    EXPECT_FALSE(wait_until_writable(busy, milliseconds(10), milliseconds(200), error, milliseconds(50),
                                     [&] { ++slow_calls; }));
    EXPECT_EQ(error, ETXTBSY);
    EXPECT_EQ(slow_calls, 1);
    ::kill(holder, SIGKILL);
    wait_program(holder);
    EXPECT_TRUE(wait_until_writable(busy, milliseconds(10), milliseconds(2000), error));
}

} // namespace
} // namespace swapper
