// The fatal-error reporter as the service manager shows it: this test process stands in for the
// service (its states are reported as the running service's), and a drive manager with workers on
// a driver in the test process is what a stop waits for.

#include "platform/codepage.hpp"
#include "platform/service_manager.hpp"
#include "service/core/drv_mgr.hpp"
#include "service/core/service_host.hpp"
#include "service/core/tests/fake_connection.hpp"
#include "service/core/tests/fake_driver.hpp"
#include "service/ground/service_thread.hpp"
#include "service/ground/settings.hpp"
#include "service/ground/tests/temp_root.hpp"
#include "service/remote/login_params.hpp"

#include <cerrno>
#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::service_state;

// The service entry each test creates; status() looks it up by this name to read back what the
// reporter published.
constexpr const char* name = "qmhosttest";

class ErrorReport : public temp_root_test {
protected:
    void SetUp() override
    {
        temp_root_test::SetUp();
        std::error_code ec;
        auto scm = platform::service_manager::open(platform::scm_access::all, ec);
        ASSERT_TRUE(scm) << ec.message();
        // The entry only gives the service manager something to attach this process's reports to;
        // the tests never start it, so /bin/true never runs.
        ASSERT_TRUE(scm->create_service(name, name, platform::service_access::all, platform::service_type::own_process,
                                        platform::start_type::demand_start, platform::error_control_normal,
                                        "/bin/true", ec))
            << ec.message();
        // Reports must be registered under the name before SetTheServiceStatus, and the checks
        // that follow confirm that this process's reports now show as the service's state and pid.
        register_status_reports(name);
        set_service_thread(platform::apc_target::current());
        SetTheServiceStatus(service_state::running, 0, 0, 0);
        ASSERT_EQ(status().state, service_state::running);
        ASSERT_EQ(status().pid, ::getpid());
    }
    void TearDown() override
    {
        // By now the test body's drive manager, a local, has been destroyed, so it is unpublished
        // before anything else can reach it.
        publish_drive_manager(nullptr);
        temp_root_test::TearDown();
    }

    // Each step reopens from scratch, and any failure yields a default status, so a check fails on
    // its value instead of on an empty optional.
    platform::service_status status()
    {
        std::error_code ec;
        auto scm = platform::service_manager::open(platform::scm_access::all, ec);
        auto svc = scm ? scm->open_service(name, platform::service_access::query_status, ec) : std::nullopt;
        auto st = svc ? svc->query_status(ec) : std::nullopt;
        return st.value_or(platform::service_status {});
    }
};

TEST_F(ErrorReport, WithNoWorkersTheServiceIsStoppedAtOnceWithTheErrorAsItsCode)
{
    // The exit code is expected to equal EMFILE, so the reporter takes the error from errno, which
    // must be set just before the call.
    errno = EMFILE;
    report_api_error("CreateEvent");
    const auto st = status();
    EXPECT_EQ(st.state, service_state::stopped);
    EXPECT_EQ(st.exit_code, static_cast<std::uint32_t>(EMFILE));
}

TEST_F(ErrorReport, AStopWaitsForTheWorkersReportingRisingCheckPointsThenStopped)
{
    global_settings().DriveRoot = platform::utf8_to_utf16((root_ / "drives").string());
    fake_driver driver;
    connection_builders builders;
    builders.webdav = [](iconnection_callback&, const webdav_params&) -> std::shared_ptr<iconnection> {
        return std::make_shared<fake_connection>();
    };
    drv_mgr drives(builders, [] { return true; });
    drives.set_ack_timeout(5000);
    const command_caller caller { 1, 0 };
    ASSERT_EQ(drives.ManageLogin(caller, "http://127.0.0.1:8080/dav", 1, "user", "pw", u"site", false), 0);
    ASSERT_EQ(drives.MountDrive(caller, u"X", {}, -1, u""), 0);
    // A zero wait that returns false shows the workers are running, which gives the stop something
    // to wait for.
    ASSERT_FALSE(drives.wait_for_workers(0)) << "the mount started the workers";
    publish_drive_manager(&drives);

    // Off the service main thread, as from the control handler: the reporter waits for the main
    // loop's stop, which here comes once two check points were seen.
    std::thread reporter([] {
        errno = EIO;
        report_api_error("SetEvent");
    });
    std::vector<std::uint32_t> check_points;
    // This polls at most 1000 times, 10 ms apart, which is about 10 s before giving up.
    for (int i = 0; i < 1000; ++i) {
        const auto st = status();
        // The same stop_pending report can be read on many polls, so each check point is recorded
        // once.
        const bool new_check_point = check_points.empty() || check_points.back() != st.check_point;
        if (st.state == service_state::stop_pending && new_check_point) {
            check_points.push_back(st.check_point);
            EXPECT_EQ(st.wait_hint, 3000u);
        }
        if (check_points.size() >= 2) break;
        std::this_thread::sleep_for(10ms);
    }
    // The workers have not been told to stop yet, so the reporter must still be waiting.
    EXPECT_NE(status().state, service_state::stopped) << "stopped while the workers still ran";
    // Stopping the workers is what lets the reporter's stop finish; the join waits for it.
    drives.on_service_stopping();
    reporter.join();
    EXPECT_EQ(check_points, (std::vector<std::uint32_t> { 1, 2 }));
    const auto st = status();
    EXPECT_EQ(st.state, service_state::stopped);
    EXPECT_EQ(st.exit_code, static_cast<std::uint32_t>(EIO));
}

} // namespace
