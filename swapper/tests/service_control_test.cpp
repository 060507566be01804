#include "swapper/messages.hpp"
#include "swapper/service_control.hpp"
#include "swapper/tests/swap_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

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
    // The service reports itself stopped before its process has ended (under the sanitizers its exit
    // takes a while): the program file comes free once it has.
    int error = 0;
    EXPECT_TRUE(wait_until_writable(program, milliseconds(10), milliseconds(10000), error)) << "the program file is free";
    stop_or_start_service(false); // a stopped service stops at once
}

// Processes running the service's program file, or a copy of it elsewhere, are never the service:
// whether the service stops by itself or has to be ended, they live on, and the stop does not wait
// for the file.
TEST_F(SwapperServiceControl, OnlyTheServicesOwnProcessIsEnded)
{
    const fs::path copy = root.path() / "elsewhere" / "qmsvc";
    fs::create_directories(copy.parent_path());
    fs::copy_file(program, copy);
    for (const bool hung : { false, true }) {
        SCOPED_TRACE(hung ? "a service that ignores the stop" : "a service that stops");
        if (hung) ::setenv("QM_FAKE_SERVICE_MODE", "ignore-stop", 1);
        stop_or_start_service(true);
        ::unsetenv("QM_FAKE_SERVICE_MODE");
        const pid_t pid = service->status().pid;
        ASSERT_GT(pid, 0);
        struct bystander {
            fs::path image;
            pid_t pid = -1;
        };
        std::vector<bystander> bystanders { { program }, { copy } };
        for (std::size_t i = 0; i < bystanders.size(); ++i) {
            const fs::path ready = root.path() / ("ready-" + std::to_string(hung) + "-" + std::to_string(i));
            bystanders[i].pid = start_program(bystanders[i].image, { "hold", "60000", ready.string() });
            ASSERT_GT(bystanders[i].pid, 0);
            ASSERT_TRUE(wait_for_file(ready));
        }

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

        // Nothing is signalled once the service has stopped.
        std::error_code ec;
        auto scm = platform::service_manager::open(platform::scm_access::all, ec);
        ASSERT_TRUE(scm);
        auto handle = scm->open_service(service_name, platform::service_access::all, ec);
        ASSERT_TRUE(handle);
        kill_service_process(*handle, program);

        for (const auto& b : bystanders) {
            std::error_code gone;
            EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(b.pid) + "/exe", gone), b.image)
                << "a process of " << b.image << " lives on";
            ::kill(b.pid, SIGKILL);
            wait_program(b.pid);
        }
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
    pid_t holder = start_program(busy, { "hold", (root.path() / "pipe").string(), "3000", (root.path() / "ready").string() });
    ASSERT_TRUE(wait_for_file(root.path() / "ready"));
    int error = 0, slow_calls = 0;
    EXPECT_FALSE(wait_until_writable(busy, milliseconds(10), milliseconds(200), error, milliseconds(50),
                                     [&] { ++slow_calls; }));
    EXPECT_EQ(error, ETXTBSY);
    EXPECT_EQ(slow_calls, 1);
    EXPECT_FALSE(wait_until_writable(busy, milliseconds(10), milliseconds(50), error)) << "no slow notice asked for";
    ::kill(holder, SIGKILL);
    wait_program(holder);
    EXPECT_TRUE(wait_until_writable(busy, milliseconds(10), milliseconds(2000), error));
}

} // namespace
} // namespace swapper
