#pragma once
// Drives of the real service program: a test fixture that installs and starts qmsvc (through the
// service manager, under a temporary QUILLMAP_ROOT) beside a real WebDAV server, mounts sites through
// the real command pipe and the driver the service starts, and leaves nothing mounted behind.
// Header-only: QM_QMSVC, the service program's path, is defined by the test that includes it.

#include "platform/bytes.hpp"
#include "platform/message_pipe.hpp"
#include "platform/paths.hpp"
#include "platform/service_manager.hpp"
#include "protocol/cmd_codes.hpp"
#include "protocol/cmd_records.hpp"
#include "tests/support/dav_server.hpp"
#include "tests/support/driver_service.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/pipe_messages.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bytes_t = std::vector<std::uint8_t>;
using platform::pipe_status;

struct mount_outcome {
    std::vector<std::uint32_t> progress;
    std::int32_t result = 1;
};

class service_drive_test : public testing::Test {
protected:
    // The WebDAV server the drives mount; Apache unless a test says otherwise.
    virtual dav_server::kind server_kind() const { return dav_server::kind::apache; }
    // Runs before the service starts: settings go into the registry here.
    virtual void before_start() {}

    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
        if (!dav_server::installed(server_kind())) GTEST_SKIP() << "no " << dav_server::name(server_kind());
        char tmpl[] = "/tmp/qm_mount_XXXXXX";
        root_ = ::mkdtemp(tmpl);
        fs::permissions(root_, fs::perms(0755));
        ::setenv("QUILLMAP_ROOT", root_.c_str(), 1);
        fs::create_directories(root_ / "var/log");
        server_ = std::make_unique<dav_server>(server_kind());
        server_->write_file("hello.txt", "hello");
        before_start();
        ASSERT_EQ(run_qmsvc("/Install"), 0);
        ASSERT_TRUE(eventually([&] { return state() == platform::service_state::running; }));
    }

    void TearDown() override
    {
        if (root_.empty()) return;
        stop_service();
        std::error_code ec;
        if (auto svc = service()) svc->remove(ec);
        stop_driver_service();
        server_.reset();
        // Nothing of ours may stay mounted below the root, whatever the test did.
        for (const auto& m : mount_points())
            if (m.rfind(root_.string(), 0) == 0) ::umount2(m.c_str(), MNT_DETACH);
        ::unsetenv("QUILLMAP_ROOT");
        fs::remove_all(root_, ec);
    }

    static int run_qmsvc(const char* arg)
    {
        std::vector<char*> argv { const_cast<char*>(QM_QMSVC), const_cast<char*>(arg), nullptr };
        pid_t pid;
        if (::posix_spawn(&pid, QM_QMSVC, nullptr, nullptr, argv.data(), environ) != 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::optional<platform::service_handle> service()
    {
        std::error_code ec;
        auto scm = platform::service_manager::open(platform::scm_access::all, ec);
        return scm ? scm->open_service("qmsvc", platform::service_access::all, ec) : std::nullopt;
    }

    platform::service_state state()
    {
        std::error_code ec;
        auto svc = service();
        auto st = svc ? svc->query_status(ec) : std::nullopt;
        return st ? st->state : platform::service_state::stopped;
    }

    void stop_service()
    {
        std::error_code ec;
        if (auto svc = service()) svc->control(platform::service_control::stop, nullptr, ec);
        eventually([&] { return state() == platform::service_state::stopped; }, 20s);
    }

    static platform::message_pipe connect()
    {
        std::error_code ec;
        auto pipe = platform::message_pipe::connect(*platform::paths::pipe_path("corvessa_service_commands"), ec);
        EXPECT_TRUE(pipe.valid()) << ec.message();
        return pipe;
    }

    // A client of another user (nobody): only the connecting thread takes that identity, and the
    // service records the pipe's peer as it connects.
    static platform::message_pipe connect_as_nobody()
    {
        platform::message_pipe other;
        std::thread([&] {
            ASSERT_EQ(::syscall(SYS_setresuid, -1, 65534, -1), 0);
            other = connect();
            ASSERT_EQ(::syscall(SYS_setresuid, -1, 0, -1), 0);
        }).join();
        return other;
    }

    static std::optional<bytes_t> reply(platform::message_pipe& pipe, int timeout_ms = 60000)
    {
        return next_message(pipe, timeout_ms);
    }

    cvdtserv_cmds::mount_dav_cmd site(std::string_view mount_point) const
    {
        cvdtserv_cmds::mount_dav_cmd m;
        m.DriveLetter = std::string(mount_point);
        m.URL = server_->url("/");
        m.User = server_->user();
        m.Pass = server_->password();
        m.Param = u"site";
        m.AutoRemove = 0;
        return m;
    }

    // Sends the record and reads progress replies up to the final one.
    static mount_outcome mount(platform::message_pipe& pipe, const cvdtserv_cmds::mount_dav_cmd& m)
    {
        return mount_with(pipe, cvdtserv_cmds::write_mount_dav(m));
    }

    // The same for a mount request of any bytes.
    static mount_outcome mount_with(platform::message_pipe& pipe, const bytes_t& request)
    {
        mount_outcome out;
        EXPECT_EQ(pipe.write(request).status, pipe_status::ok);
        for (;;) {
            auto r = reply(pipe);
            if (!r || r->size() != 20) {
                ADD_FAILURE() << "no mount reply";
                return out;
            }
            platform::byte_reader rd(*r);
            rd.skip(8);
            const std::uint8_t ok = rd.u8();
            rd.skip(3);
            const std::uint32_t progress = rd.u32();
            const std::int32_t result = rd.i32();
            if (ok == 1 && progress < 100) {
                out.progress.push_back(progress);
                continue;
            }
            out.result = result;
            return out;
        }
    }

    static bool command_ok(platform::message_pipe& pipe, const bytes_t& request)
    {
        EXPECT_EQ(pipe.write(request).status, pipe_status::ok);
        auto r = reply(pipe);
        return r && r->size() >= 9 && (*r)[8] == 1;
    }
    static bool unmount(platform::message_pipe& pipe, std::string_view mount_point)
    {
        return command_ok(pipe, cvdtserv_cmds::write_unmount({ std::string(mount_point) }));
    }

    fs::path drive_root() const { return root_ / "media/quillmap"; }
    fs::path link(char letter) const { return drive_root() / std::string(1, letter); }
    // Where the letter's link leads, when it leads to a live mount.
    std::optional<fs::path> volume_of(char letter) const
    {
        std::error_code ec;
        auto target = fs::read_symlink(link(letter), ec);
        if (ec || !is_mount_point(target)) return std::nullopt;
        return target;
    }

    fs::path root_;
    std::unique_ptr<dav_server> server_;
};

} // namespace testsupport
