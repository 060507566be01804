/*
 * Exercises the service manager end to end inside a fresh temporary root that the fixture makes
 * and points QUILLMAP_ROOT at, and tears down by stopping any leftover "qmtestsvc" and deleting
 * the tree. Most tests install the program named by QM_TEST_SERVICE, which the tests expect to
 * report running with stop and shutdown accepted and, on stop, stopped with exit code 7. State
 * changes come from another process, so tests poll through wait_for rather than reading status
 * once. The tests cover start and stop, crashes, configuration, the systemd unit kept for
 * automatic services, deletion while running, drivers, access rights per handle and per user, and
 * failures.
 */
#include "platform/service_manager.hpp"

#include "platform/boot_unit.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

class ServiceManager : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather
        // than a pointer to a literal.
        char tmpl[] = "/tmp/qm_scm_XXXXXX";
        root_ = ::mkdtemp(tmpl);
        // Other users read the service database as they would under /var/lib.
        std::filesystem::permissions(root_, std::filesystem::perms(0755));
        ::setenv("QUILLMAP_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        // Leave no test service running behind.
        std::error_code ec;
        // Both opens fail quietly when a test never installed qmtestsvc; ec is only a sink here.
        if (auto scm = service_manager::open(scm_access::all, ec))
            if (auto svc = scm->open_service("qmtestsvc", service_access::all, ec)) {
                service_status st;
                // The stop result is ignored because the service may already be stopped; wait_for
                // then bounds the wait at about five seconds.
                svc->control(service_control::stop, &st, ec);
                wait_for(*svc, service_state::stopped);
            }
        ::unsetenv("QUILLMAP_ROOT");
        // The root goes only after the variable is unset, so nothing later resolves paths into a
        // deleted tree.
        std::filesystem::remove_all(root_);
    }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void.
    service_handle install(std::uint32_t start = start_type::demand_start)
    {
        std::error_code ec;
        auto scm = service_manager::open(scm_access::all, ec);
        EXPECT_TRUE(scm) << ec.message();
        auto svc = scm->create_service("qmtestsvc", "Test Service", service_access::all, service_type::own_process,
                                       start, error_control_normal, QM_TEST_SERVICE, ec);
        EXPECT_TRUE(svc) << ec.message();
        return *svc;
    }

    // Polls up to 500 times at 10 ms, about five seconds, and returns the last status it could
    // read, or a default one if no query succeeded. On timeout that status is not the wanted
    // state, so callers check .state themselves.
    static service_status wait_for(const service_handle& svc, service_state state)
    {
        service_status st;
        for (int i = 0; i < 500; ++i) {
            std::error_code ec;
            auto now = svc.query_status(ec);
            if (now) st = *now;
            if (now && now->state == state) break;
            std::this_thread::sleep_for(10ms);
        }
        return st;
    }

    std::filesystem::path root_;
};

// Covers the whole life of the test service: it starts, shows a live pid and its controls, refuses
// a second start, takes a stop, and ends stopped with its own exit code.
TEST_F(ServiceManager, StartReportsRunningWithPidAndStopEndsInStopped)
{
    service_handle svc = install();
    std::error_code ec;
    ASSERT_TRUE(svc.start(ec)) << ec.message();
    service_status st = wait_for(svc, service_state::running);
    ASSERT_EQ(st.state, service_state::running);
    EXPECT_GT(st.pid, 0);
    // Signal 0 sends nothing; kill succeeds only if the pid exists, which proves the reported pid
    // is a live process.
    EXPECT_EQ(::kill(st.pid, 0), 0);
    EXPECT_EQ(st.controls_accepted, accept_stop | accept_shutdown);

    EXPECT_FALSE(svc.start(ec));
    EXPECT_EQ(ec, service_error::service_already_running);

    ASSERT_TRUE(svc.control(service_control::stop, nullptr, ec)) << ec.message();
    st = wait_for(svc, service_state::stopped);
    EXPECT_EQ(st.state, service_state::stopped);
    // 7 is what the service itself reports as it stops, so this shows the manager keeps the
    // service's own final report.
    EXPECT_EQ(st.exit_code, 7u);
    // A stop sent to a service that is already stopped is refused rather than ignored.
    EXPECT_FALSE(svc.control(service_control::stop, nullptr, ec));
    EXPECT_EQ(ec, service_error::service_not_active);
}

// SIGKILL gives the service no chance to report STOPPED, so the stopped state here can only come
// from the manager seeing the process end.
TEST_F(ServiceManager, KilledServiceReadsAsStopped)
{
    service_handle svc = install();
    std::error_code ec;
    ASSERT_TRUE(svc.start(ec));
    service_status st = wait_for(svc, service_state::running);
    ASSERT_GT(st.pid, 0);
    ::kill(st.pid, SIGKILL);
    EXPECT_EQ(wait_for(svc, service_state::stopped).state, service_state::stopped);
    // A restart after the crash works.
    ASSERT_TRUE(svc.start(ec)) << ec.message();
    EXPECT_EQ(wait_for(svc, service_state::running).state, service_state::running);
}

TEST_F(ServiceManager, ConfigurationIsKeptAndChanged)
{
    service_handle svc = install(start_type::auto_start);
    std::error_code ec;
    ASSERT_TRUE(svc.change_description("Does things", ec));
    auto config = svc.query_config(ec);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->start, start_type::auto_start);
    EXPECT_EQ(config->type, service_type::own_process);
    EXPECT_EQ(config->display_name, "Test Service");
    EXPECT_EQ(config->description, "Does things");
    EXPECT_EQ(config->image_path, QM_TEST_SERVICE);

    // no_change and std::nullopt leave those fields alone, so only the start type moves and the
    // display name stays "Test Service".
    ASSERT_TRUE(svc.change_config(no_change, start_type::demand_start, no_change, std::nullopt, ec));
    config = svc.query_config(ec);
    EXPECT_EQ(config->start, start_type::demand_start);
    EXPECT_EQ(config->display_name, "Test Service");

    auto scm = service_manager::open(scm_access::all, ec);
    // A second create under an existing name fails even with different arguments; the existing
    // record is not replaced.
    auto again = scm->create_service("qmtestsvc", "x", service_access::all, service_type::own_process,
                                     start_type::demand_start, error_control_normal, "/bin/true", ec);
    EXPECT_FALSE(again);
    EXPECT_EQ(ec, service_error::service_exists);
    auto missing = scm->open_service("nothere", service_access::query_status, ec);
    EXPECT_FALSE(missing);
    EXPECT_EQ(ec, service_error::service_does_not_exist);
}

// systemd-analyze's exit code and words on a unit file; nullopt when it cannot run here.
std::optional<std::pair<int, std::string>> verify_unit(const std::filesystem::path& unit)
{
    // Returns nullopt when the tool is not installed, so the caller skips verification instead of
    // failing.
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) return std::nullopt;
    // 2>&1 merges the tool's diagnostics into the captured text, so a failing verdict carries its
    // reasons into the test message.
    const std::string command = "/usr/bin/systemd-analyze verify '" + unit.string() + "' 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return std::nullopt;
    std::string words;
    char buf[512];
    while (std::fgets(buf, sizeof buf, out)) words += buf;
    const int status = ::pclose(out);
    // Death by a signal, or shell status 127 (command not found), means the tool did not really
    // run, so no verdict is given.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return std::nullopt;
    return std::make_pair(WEXITSTATUS(status), words);
}

TEST_F(ServiceManager, WhereSystemdRunsAnAutomaticServiceHasAnEnabledUnit)
{
    namespace fs = std::filesystem;
    // A /run/systemd/system directory conventionally marks a system booted with systemd; making it
    // under the test root is what turns unit writing on here.
    fs::create_directories(root_ / "run/systemd/system");
    // A program whose path needs quoting and escaping in a unit.
    const fs::path program = root_ / "opt/odd 100%$dir" / "svc";
    fs::create_directories(program.parent_path());
    fs::copy_file(QM_TEST_SERVICE, program);
    std::error_code ec;
    auto scm = service_manager::open(scm_access::all, ec);
    ASSERT_TRUE(scm);
    auto svc = scm->create_service("qmtestsvc", "Test Service", service_access::all, service_type::own_process,
                                   start_type::demand_start, error_control_normal, program.string(), ec);
    ASSERT_TRUE(svc) << ec.message();
    const fs::path unit = boot_unit::unit_path("qmtestsvc");
    const fs::path link = boot_unit::wanted_by_link("qmtestsvc");
    // Enabled means the unit file exists and the wants link points at exactly that path; ec
    // absorbs a failed read_symlink, which then compares unequal.
    auto enabled = [&] { return fs::exists(unit) && fs::read_symlink(link, ec) == unit; };
    // symlink_status is used so that a dangling link still counts as present.
    auto gone = [&] { return !fs::exists(fs::symlink_status(unit)) && !fs::exists(fs::symlink_status(link)); };
    EXPECT_TRUE(gone()) << "demand start has no unit";

    ASSERT_TRUE(svc->change_config(no_change, start_type::auto_start, no_change, std::nullopt, ec)) << ec.message();
    EXPECT_TRUE(enabled());
    // Verification is best effort: without a working systemd-analyze the test only notes it on
    // stderr.
    if (auto verdict = verify_unit(unit))
        EXPECT_EQ(verdict->first, 0) << verdict->second;
    else
        std::fprintf(stderr, "systemd-analyze cannot run here: the unit is not verified\n");

    // Going back to demand start must remove both the unit and its link, and a second switch to
    // automatic must bring them back.
    ASSERT_TRUE(svc->change_config(no_change, start_type::demand_start, no_change, std::nullopt, ec));
    EXPECT_TRUE(gone()) << "back to demand start";
    ASSERT_TRUE(svc->change_config(no_change, start_type::auto_start, no_change, std::nullopt, ec));
    ASSERT_TRUE(enabled());
    // Removing the service takes its unit with it.
    ASSERT_TRUE(svc->remove(ec));
    EXPECT_TRUE(gone()) << "the unit goes with the service";

    // Created automatic: enabled at once.
    svc = scm->create_service("qmtestsvc", "Test Service", service_access::all, service_type::own_process,
                              start_type::auto_start, error_control_normal, program.string(), ec);
    ASSERT_TRUE(svc) << ec.message();
    EXPECT_TRUE(enabled());
}

// A unit that cannot take its place (a folder stands at its name) fails the install and leaves no
// half-written file among the system's units.
TEST_F(ServiceManager, AUnitThatCannotBePutInPlaceLeavesNothingBehind)
{
    namespace fs = std::filesystem;
    // A directory standing at the unit's own path makes putting the unit file in place fail.
    const fs::path unit = boot_unit::unit_path("qmtestsvc");
    fs::create_directories(unit / "occupied");
    std::error_code ec;
    EXPECT_FALSE(boot_unit::install("qmtestsvc", "Test Service", "/usr/bin/true", ec));
    EXPECT_TRUE(ec);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(unit.parent_path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // Only the wants directory and the blocking folder may remain, so no temporary or partly
    // written unit sits beside them.
    EXPECT_EQ(names, (std::vector<std::string>{"multi-user.target.wants", unit.filename().string()}));
}

// There is no run/systemd/system under this root, so switching the start type changes only the
// stored record.
TEST_F(ServiceManager, WithoutSystemdTheStartTypeIsOnlyRecorded)
{
    service_handle svc = install(start_type::auto_start);
    std::error_code ec;
    ASSERT_TRUE(svc.change_config(no_change, start_type::demand_start, no_change, std::nullopt, ec));
    ASSERT_TRUE(svc.change_config(no_change, start_type::auto_start, no_change, std::nullopt, ec));
    EXPECT_EQ(svc.query_config(ec)->start, start_type::auto_start);
    // No systemd tree is made at all when systemd is not marked as running.
    EXPECT_FALSE(std::filesystem::exists(root_ / "etc/systemd"));
}

// Removing a running service only marks it; its name stays taken until the process stops, and then
// the deletion completes.
TEST_F(ServiceManager, DeletingARunningServiceMarksItUntilItStops)
{
    service_handle svc = install();
    std::error_code ec;
    ASSERT_TRUE(svc.start(ec));
    ASSERT_EQ(wait_for(svc, service_state::running).state, service_state::running);
    ASSERT_TRUE(svc.remove(ec)) << ec.message();

    auto scm = service_manager::open(scm_access::all, ec);
    auto create = [&] {
        return scm->create_service("qmtestsvc", "Test Service", service_access::all, service_type::own_process,
                                   start_type::demand_start, error_control_normal, QM_TEST_SERVICE, ec);
    };
    // While marked, both a new create and a second remove report service_marked_for_delete.
    EXPECT_FALSE(create());
    EXPECT_EQ(ec, service_error::service_marked_for_delete);
    EXPECT_FALSE(svc.remove(ec));
    EXPECT_EQ(ec, service_error::service_marked_for_delete);

    ASSERT_TRUE(svc.control(service_control::stop, nullptr, ec));
    std::optional<service_handle> fresh;
    // Deletion finishes asynchronously after the stop, so create is retried for up to about five
    // seconds until the name is free.
    for (int i = 0; i < 500 && !fresh; ++i) {
        fresh = create();
        if (!fresh) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(fresh) << ec.message();
}

TEST_F(ServiceManager, AStartedDriverRunsTakesAStopAndGoesWhenDeleted)
{
    // A driver is a program that serves until it is told to end; it reports nothing itself.
    const auto program = root_ / "driver.sh";
    {
        std::FILE* f = std::fopen(program.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // exec makes sleep take over the shell's process, so the pid the manager reports is the
        // one that must end on stop.
        std::fputs("#!/bin/sh\nexec sleep 60\n", f);
        std::fclose(f);
    }
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    std::error_code ec;
    auto scm = service_manager::open(scm_access::all, ec);
    ASSERT_TRUE(scm);
    auto svc = scm->create_service("qmtestdrv", "qmtestdrv", service_access::all, service_type::file_system_driver,
                                   start_type::demand_start, error_control_normal, program.string(), ec);
    ASSERT_TRUE(svc) << ec.message();
    ASSERT_TRUE(svc->start(ec)) << ec.message();
    // Queried straight after start with no wait_for: a driver is reported running at once, since
    // it reports nothing itself.
    auto st = svc->query_status(ec);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state, service_state::running);
    // Only stop is accepted for a driver, unlike the shutdown accepted by the own-process service.
    EXPECT_EQ(st->controls_accepted, accept_stop);
    const pid_t pid = st->pid;
    ASSERT_GT(pid, 0);

    // Deleting it while it runs marks it; the stop ends the process, and the service goes with it.
    ASSERT_TRUE(svc->control(service_control::stop, nullptr, ec)) << ec.message();
    ASSERT_TRUE(svc->remove(ec)) << ec.message();
    EXPECT_EQ(wait_for(*svc, service_state::stopped).state, service_state::stopped);
    // Waits up to about five seconds for the process to vanish, using signal 0 as an existence
    // check.
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(pid, 0), 0) << "the driver process is still there";
    // After the stop and the marked removal, the service record itself is gone.
    EXPECT_FALSE(scm->open_service("qmtestdrv", service_access::query_status, ec));
    EXPECT_EQ(ec, service_error::service_does_not_exist);
}

TEST_F(ServiceManager, HandlesKeepTheRightsTheyWereOpenedWith)
{
    install();
    std::error_code ec;
    // A connect-only manager handle may open services but not create them.
    auto scm = service_manager::open(scm_access::connect, ec);
    ASSERT_TRUE(scm);
    auto query_only = scm->open_service("qmtestsvc", service_access::query_status, ec);
    ASSERT_TRUE(query_only);
    // Rights come from the open: query_status alone refuses start and configuration changes with
    // access_denied.
    EXPECT_FALSE(query_only->start(ec));
    EXPECT_EQ(ec, service_error::access_denied);
    EXPECT_FALSE(query_only->change_config(no_change, start_type::auto_start, no_change, std::nullopt, ec));
    EXPECT_EQ(ec, service_error::access_denied);
    EXPECT_FALSE(scm->create_service("other", "", service_access::all, service_type::own_process,
                                     start_type::demand_start, error_control_normal, "/bin/true", ec));
    EXPECT_EQ(ec, service_error::access_denied);
}

TEST_F(ServiceManager, OtherUsersMayOnlyQuery)
{
    install();
    // The user change happens in a forked child so the test process keeps its own identity; each
    // failed check exits with its own code.
    pid_t child = ::fork();
    if (child == 0) {
        // Exit code 10 means the user could not be changed, usually because the test does not run
        // as root; the parent turns that into a skip.
        if (::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
        std::error_code ec;
        // _exit skips atexit handlers and stdio flushing, so the forked copy does not run the
        // parent's clean-up a second time.
        if (service_manager::open(scm_access::all, ec) || ec != service_error::access_denied) ::_exit(1);
        auto scm = service_manager::open(scm_access::connect, ec);
        if (!scm) ::_exit(2);
        if (scm->open_service("qmtestsvc", service_access::all, ec) || ec != service_error::access_denied) ::_exit(3);
        if (!scm->open_service("qmtestsvc", service_access::query_status | service_access::query_config, ec))
            ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Codes 1 to 4 name the check that failed in the child; only 0 passes.
    if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "cannot change user here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ServiceManager, StartOfAMissingProgramFailsAndStaysStopped)
{
    std::error_code ec;
    auto scm = service_manager::open(scm_access::all, ec);
    auto svc = scm->create_service("qmtestsvc", "", service_access::all, service_type::own_process,
                                   start_type::demand_start, error_control_normal, "/nonexistent/program", ec);
    ASSERT_TRUE(svc);
    // Start fails synchronously with an error set, and the record stays stopped rather than
    // pending.
    EXPECT_FALSE(svc->start(ec));
    EXPECT_TRUE(ec);
    EXPECT_EQ(svc->query_status(ec)->state, service_state::stopped);
}

TEST_F(ServiceManager, ProgramNotStartedByTheManagerIsNotAService)
{
    std::error_code ec;
    // The callback must never run: this process was not started by the manager, so the dispatcher
    // cannot connect and returns false.
    bool ran = run_service_dispatcher("qmtestsvc", [](std::string_view) { FAIL() << "ran as a service"; }, ec);
    EXPECT_FALSE(ran);
    EXPECT_EQ(ec, service_error::failed_service_controller_connect);
}

} // namespace
} // namespace platform
