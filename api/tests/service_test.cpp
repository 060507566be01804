// The library against the real service program, installed in a temporary QUILLMAP_ROOT and
// controlled through the service manager: starting a stopped service, the start-up failures of
// users who may not start it, and the answers of a service without drives.

#include "api/qmapi.h"

#include "platform/paths.hpp"
#include "platform/service_manager.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace platform;

// User and group id that as_nobody switches its child to.
constexpr uid_t nobody = 65534;

// Each test gets a fresh temporary root exported as QUILLMAP_ROOT, and TearDown stops and removes
// the service, so every test begins with the service not installed.
class Service : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qm-api-svc-XXXXXX";
        // mkdtemp fills in the Xs in place, so tmpl then names the created directory for both
        // root_ and the environment.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // mkdtemp creates the directory as 0700; widening it lets other users, such as the child
        // of as_nobody, reach the root.
        std::filesystem::permissions(root_, std::filesystem::perms(0755));
        ::setenv("QUILLMAP_ROOT", tmpl, 1);
        // The TLS test reads var/log/qmsvc.log under this root.
        std::filesystem::create_directories(root_ / "var/log");
    }

    void TearDown() override
    {
        // The client lets go of its connection before the service is stopped; when no Startup is
        // pending this returns ResultNotStarted, which is ignored.
        QuillmapShutdown();
        std::error_code ec;
        // Empty when the test never installed the service, so nothing is stopped or removed; the
        // service is removed only after the wait for its stop.
        if (auto svc = service(service_access::all)) {
            svc->control(service_control::stop, nullptr, ec);
            wait_state(service_state::stopped);
            svc->remove(ec);
        }
        ::unsetenv("QUILLMAP_ROOT");
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::filesystem::remove_all(root_, ec);
    }

    // Installed, not started.
    void install(std::uint32_t start = start_type::demand_start)
    {
        std::error_code ec;
        // Each helper opens its own service manager handle; a failure here fails the test with the
        // manager's message.
        auto scm = service_manager::open(scm_access::all, ec);
        ASSERT_TRUE(scm) << ec.message();
        ASSERT_TRUE(scm->create_service("qmsvc", "Quillmap Service", service_access::all, service_type::own_process, start,
                                        error_control_normal, QM_QMSVC, ec))
            << ec.message();
    }

    std::optional<service_handle> service(std::uint32_t access)
    {
        std::error_code ec;
        auto scm = service_manager::open(scm_access::all, ec);
        // Empty when either the manager or the service cannot be opened, for example before
        // install.
        return scm ? scm->open_service("qmsvc", access, ec) : std::nullopt;
    }

    service_status status()
    {
        std::error_code ec;
        auto svc = service(service_access::query_status);
        auto st = svc ? svc->query_status(ec) : std::nullopt;
        // Any failure gives a default-constructed status, so callers compare its state without
        // checking.
        return st.value_or(service_status {});
    }

    service_status wait_state(service_state state)
    {
        service_status st;
        // At most 1000 polls 10 ms apart, about 10 s; the last status is returned even if the
        // state never came, so callers assert on it.
        for (int i = 0; i < 1000; ++i) {
            st = status();
            if (st.state == state) break;
            std::this_thread::sleep_for(10ms);
        }
        return st;
    }

    std::uint32_t start_type_now()
    {
        std::error_code ec;
        auto svc = service(service_access::query_config);
        auto config = svc ? svc->query_config(ec) : std::nullopt;
        // 0 when the configuration cannot be read.
        return config ? config->start : 0;
    }

    // Runs `body` in a child process as an unprivileged user; its exit code (0 when every check held).
    static int as_nobody(const std::function<int()>& body)
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            // Groups, then gid, then uid: once the uid is unprivileged the process may no longer
            // change its groups or gid; 99 means the switch failed.
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(99);
            int code = body();
            // _exit runs no exit handlers or destructors, so the client is shut down by hand.
            QuillmapShutdown();
            ::_exit(code);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // 98 when the child did not exit normally, such as on a signal; body must use other codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
    }

    std::filesystem::path root_;
};

TEST_F(Service, StartupStartsAStoppedServiceAndConnects)
{
    install();
    EXPECT_EQ(status().state, service_state::stopped);
    // Installed as demand_start, the service is started by QuillmapStartup itself.
    ASSERT_EQ(QuillmapStartup(), ResultOk);
    auto running = status();
    EXPECT_EQ(running.state, service_state::running);
    EXPECT_GT(running.pid, 0);

    // No drives: the list is the empty text, which needs one unit for its NUL.
    QMWCHAR buf[4] = { u'#', u'#', u'#', u'#' };
    // Size 0 cannot hold the NUL, and nothing is written.
    EXPECT_EQ(GetDrivesList(0, buf), ResultBufferTooSmall);
    EXPECT_EQ(buf[0], u'#');
    EXPECT_EQ(GetDrivesList(1, buf), ResultOk);
    EXPECT_EQ(buf[0], u'\0');
    EXPECT_EQ(buf[1], u'#');
    EXPECT_EQ(RemoveAllDrives(), ResultOk);
    EXPECT_EQ(ShowNetworkActivityWindow(), ResultOk);
    // No drive is mounted, so asking for "Q" fails.
    EXPECT_EQ(GetDriveProperties("Q", 4, buf, nullptr), ResultFailed);

    // -1 shows whether the call wrote the value; demand_start reads as 0.
    int automatic = -1;
    EXPECT_EQ(GetServiceAutostart(&automatic), ResultOk);
    EXPECT_EQ(automatic, 0);
    // 1 and 0 map to auto_start and demand_start, checked through the manager rather than the
    // library.
    EXPECT_EQ(SetServiceAutostart(1), ResultOk);
    EXPECT_EQ(start_type_now(), start_type::auto_start);
    EXPECT_EQ(GetServiceAutostart(&automatic), ResultOk);
    EXPECT_EQ(automatic, 1);
    EXPECT_EQ(SetServiceAutostart(0), ResultOk);
    EXPECT_EQ(start_type_now(), start_type::demand_start);

    EXPECT_EQ(QuillmapShutdown(), ResultOk);
    // A second shutdown without a Startup between reports that nothing is started.
    EXPECT_EQ(QuillmapShutdown(), ResultNotStarted);
    // The service keeps running for the next client.
    EXPECT_EQ(status().pid, running.pid);
    // Connecting again to the running service succeeds; TearDown shuts it down.
    EXPECT_EQ(QuillmapStartup(), ResultOk);
}

TEST_F(Service, StoppedUnderAConnectedClientEveryRequestFailsWithoutKillingIt)
{
    install();
    ASSERT_EQ(QuillmapStartup(), ResultOk);
    std::error_code ec;
    auto svc = service(service_access::stop);
    ASSERT_TRUE(svc && svc->control(service_control::stop, nullptr, ec)) << ec.message();
    // The client still holds its connection to the stopped service.
    ASSERT_EQ(wait_state(service_state::stopped).state, service_state::stopped);
    // Writes to a pipe whose other end is gone must not raise SIGPIPE in the caller.
    QMWCHAR buf[4];
    EXPECT_EQ(GetDrivesList(4, buf), ResultFailed);
    EXPECT_EQ(SetSizes("Q", 1, 1), ResultFailed);
    // Unlike the requests above, this call still reports success.
    EXPECT_EQ(ShowNetworkActivityWindow(), ResultOk);
    EXPECT_EQ(UnmountDrive("Q"), ResultFailed);
    EXPECT_EQ(QuillmapShutdown(), ResultOk);
}

TEST_F(Service, EveryMountFormIsReadAndAnsweredByTheService)
{
    install();
    ASSERT_EQ(QuillmapStartup(), ResultOk);
    // Nothing listens on port 1: whatever the service can do with the site, the login fails, and
    // the mount's reply stream ends with the service's result.
    MountDriveParamsFtp block {};
    block.DriveLetter = "Q";
    block.URL = "http://127.0.0.1:1/";
    block.Param = u"PE;site";
    block.Version = 6;
    const QMFTPCREDENTIALS credential { 1, "u", "p" };
    struct form {
        std::uint32_t size;
        std::uint32_t kind;
        const char* url;
    };
    for (const form& f : { form { QM_MDP_SIZE_BASE, 0, "http://127.0.0.1:1/" }, form { QM_MDP_SIZE_DAV, 0, "http://127.0.0.1:1/" },
                           form { QM_MDP_SIZE_FTP, 1, "ftp://127.0.0.1:1/" } }) {
        block.cbSize = f.size;
        block.Kind = f.kind;
        block.URL = f.url;
        // Credentials are given only for kind 1, the FTP form.
        block.Credentials = f.kind == 1 ? &credential : nullptr;
        block.CredentialCount = f.kind == 1 ? 1 : 0;
        int result = MountDrive(reinterpret_cast<const MountDriveParams*>(&block));
        EXPECT_TRUE(result == ResultFailed || result == ResultLoginFailed || result == ResultAuthFailed) << f.size << " " << result;
        QMWCHAR buf[4];
        // After each failed mount the drive list is still empty.
        EXPECT_EQ(GetDrivesList(4, buf), ResultOk) << f.size;
        EXPECT_EQ(buf[0], u'\0');
    }
}

TEST_F(Service, TlsAddressesAreRefusedWithTheirOwnCodeInEveryMountForm)
{
    install();
    ASSERT_EQ(QuillmapStartup(), ResultOk);
    MountDriveParamsFtp block {};
    block.DriveLetter = "Q";
    block.Param = u"PE;site";
    block.Version = 6;
    struct form {
        std::uint32_t size;
        std::uint32_t kind;
        const char* url;
    };
    int refusals = 0;
    // Each address is refused twice, once mounting and once only scheduling, and refusals counts
    // both.
    for (const form& f : { form { QM_MDP_SIZE_BASE, 0, "https://127.0.0.1:1/" },
                           form { QM_MDP_SIZE_DAV, 0, "HTTPS://127.0.0.1:1/dav" },
                           form { QM_MDP_SIZE_FTP, 1, "ftps://127.0.0.1:1/" } }) {
        block.cbSize = f.size;
        block.Kind = f.kind;
        block.URL = f.url;
        EXPECT_EQ(MountDrive(reinterpret_cast<const MountDriveParams*>(&block)), ResultTlsNotSupported) << f.url;
        ++refusals;
        // Only remembering the site is refused the same way.
        block.ScheduleAutoMountOnly = 1;
        EXPECT_EQ(MountDrive(reinterpret_cast<const MountDriveParams*>(&block)), ResultTlsNotSupported) << f.url;
        block.ScheduleAutoMountOnly = 0;
        ++refusals;
    }

    std::ifstream in(root_ / "var/log/qmsvc.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int lines = 0;
    // at steps one past each match, so every occurrence is counted once; the service must log
    // exactly one such line per refusal.
    for (std::size_t at = 0; (at = log.find("TLS is not supported\r\n", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, refusals) << log;
}

TEST_F(Service, NotInstalledIsReportedAtOnce)
{
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(QuillmapStartup(), ResultServiceNotFound);
    // Without an installed service, startup fails at once instead of waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_EQ(QuillmapShutdown(), ResultNotStarted);
}

TEST_F(Service, UnprivilegedUserCannotStartTheServiceButMayUseARunningOne)
{
    // auto_start lets the child later read the autostart flag as 1.
    install(start_type::auto_start);
    EXPECT_EQ(as_nobody([] { return QuillmapStartup() == ResultServiceNotRunning ? 0 : 1; }), 0);
    // The refused start left the service stopped.
    EXPECT_EQ(status().state, service_state::stopped);

    std::error_code ec;
    auto svc = service(service_access::start);
    ASSERT_TRUE(svc && svc->start(ec)) << ec.message();
    ASSERT_EQ(wait_state(service_state::running).state, service_state::running);
    // Each failing step returns its own code, 1 to 4, which the EXPECT below reports.
    int code = as_nobody([] {
        if (QuillmapStartup() != ResultOk) return 1;
        // The start type reads true for a user who may not change it; a change is refused, not ignored.
        int automatic = -1;
        if (GetServiceAutostart(&automatic) != ResultOk || automatic != 1) return 2;
        if (SetServiceAutostart(0) != ResultServiceNotRunning) return 3;
        QMWCHAR buf[2];
        if (GetDrivesList(2, buf) != ResultOk) return 4;
        return 0;
    });
    EXPECT_EQ(code, 0);
    // The refused SetServiceAutostart(0) left the start type as installed.
    EXPECT_EQ(start_type_now(), start_type::auto_start);
}

} // namespace
