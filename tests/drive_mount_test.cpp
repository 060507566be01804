// Mounting WebDAV sites as drives end to end: the real service program started through the service
// manager, the real driver it installs and starts, Apache mod_dav, and command records written to
// the real command pipe. Drive letters are links under the service's DriveRoot; folder mount points
// are bind mounts.

#include "platform/bytes.hpp"
#include "platform/message_pipe.hpp"
#include "platform/paths.hpp"
#include "platform/service_manager.hpp"
#include "service/core/cmd_codes.hpp"
#include "service/core/cmd_records.hpp"
#include "tests/support/dav_server.hpp"
#include "tests/support/driver_service.hpp"
#include "tests/support/pipe_messages.hpp"
#include "tests/support/free_port.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bytes_t = std::vector<std::uint8_t>;
using platform::pipe_status;

struct mount_outcome {
    std::vector<std::uint32_t> progress;
    std::int32_t result = 1;
};

// Mount points of the system right now.
std::vector<std::string> mount_points()
{
    std::ifstream in("/proc/self/mountinfo");
    std::vector<std::string> points;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        fields >> id >> parent >> devno >> root >> point;
        points.push_back(point);
    }
    return points;
}

bool is_mount_point(const fs::path& p)
{
    for (const auto& m : mount_points())
        if (m == p.string()) return true;
    return false;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
        if (condition()) return true;
    return condition();
}

class DriveMount : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
        if (!testsupport::dav_server::installed(testsupport::dav_server::kind::apache)) GTEST_SKIP() << "no Apache";
        char tmpl[] = "/tmp/qm_mount_XXXXXX";
        root_ = ::mkdtemp(tmpl);
        fs::permissions(root_, fs::perms(0755));
        ::setenv("QUILLMAP_ROOT", root_.c_str(), 1);
        fs::create_directories(root_ / "var/log");
        server_ = std::make_unique<testsupport::dav_server>(testsupport::dav_server::kind::apache);
        server_->write_file("hello.txt", "hello");
        ASSERT_EQ(run_qmsvc("/Install"), 0);
        ASSERT_TRUE(eventually([&] { return state() == platform::service_state::running; }));
    }

    void TearDown() override
    {
        if (root_.empty()) return;
        stop_service();
        std::error_code ec;
        if (auto svc = service()) svc->remove(ec);
        testsupport::stop_driver_service();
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

    static std::optional<bytes_t> reply(platform::message_pipe& pipe, int timeout_ms = 60000)
    {
        return testsupport::next_message(pipe, timeout_ms);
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
        mount_outcome out;
        EXPECT_EQ(pipe.write(cvdtserv_cmds::write_mount_dav(m)).status, pipe_status::ok);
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
    std::unique_ptr<testsupport::dav_server> server_;
};

TEST_F(DriveMount, LetterMountsWithProgressAndTheFailuresHaveTheirCodes)
{
    auto pipe = connect();
    auto first = mount(pipe, site("X"));
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.progress, (std::vector<std::uint32_t> { 30, 50, 60, 80 }));
    auto x = volume_of('X');
    ASSERT_TRUE(x) << "X leads to a live mount";
    EXPECT_EQ(x->filename(), "CVDrv0000");

    auto wrong = site("Y");
    wrong.Pass = "not the password";
    EXPECT_EQ(mount(pipe, wrong).result, -3);
    auto unreachable = site("Y");
    unreachable.URL = "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()) + "/";
    EXPECT_EQ(mount(pipe, unreachable).result, -2);
    EXPECT_EQ(mount(pipe, site("x")).result, -4) << "letter in use";
    EXPECT_FALSE(fs::exists(fs::symlink_status(link('Y'))));

    auto second = mount(pipe, site("Y"));
    EXPECT_EQ(second.result, 0);
    EXPECT_EQ(second.progress, (std::vector<std::uint32_t> { 60, 80 })) << "the driver is set up once";
    auto y = volume_of('Y');
    ASSERT_TRUE(y);
    EXPECT_GT(y->filename(), x->filename());
}

TEST_F(DriveMount, UnmountRemovesLinkAndMountAndARemountGetsANewIndex)
{
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site("X")).result, 0);
    auto before = volume_of('X');
    ASSERT_TRUE(before);
    EXPECT_TRUE(unmount(pipe, "X"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link('X'))));
    EXPECT_TRUE(eventually([&] { return !is_mount_point(*before); })) << "the volume goes";
    EXPECT_FALSE(unmount(pipe, "X")) << "nothing left to unmount";

    ASSERT_EQ(mount(pipe, site("X")).result, 0);
    auto after = volume_of('X');
    ASSERT_TRUE(after);
    EXPECT_GT(after->filename(), before->filename());
}

TEST_F(DriveMount, FolderBecomesAMountPointAndIsLeftEmpty)
{
    const fs::path folder = root_ / "sites/dav";
    fs::create_directories(folder);
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site(folder.string())).result, 0);
    EXPECT_TRUE(is_mount_point(folder));
    EXPECT_TRUE(unmount(pipe, folder.string()));
    EXPECT_FALSE(is_mount_point(folder));
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));

    // A folder that is not empty, or reached through a symlink, is refused.
    fs::create_directories(root_ / "full");
    std::ofstream(root_ / "full/file") << "x";
    EXPECT_EQ(mount(pipe, site((root_ / "full").string())).result, -6);
    fs::create_directory_symlink(root_ / "sites", root_ / "via");
    EXPECT_EQ(mount(pipe, site((root_ / "via/dav").string())).result, -6);
    EXPECT_FALSE(is_mount_point(root_ / "sites/dav"));
}

TEST_F(DriveMount, AutoRemoveDrivesGoWithTheirClientOthersStay)
{
    auto keeper = connect();
    ASSERT_EQ(mount(keeper, site("K")).result, 0);
    {
        auto leaver = connect();
        auto a = site("A");
        a.AutoRemove = 1;
        auto b = site("B");
        b.AutoRemove = 1;
        ASSERT_EQ(mount(leaver, a).result, 0);
        ASSERT_EQ(mount(leaver, b).result, 0);
        ASSERT_TRUE(volume_of('A'));
    }
    EXPECT_TRUE(eventually([&] {
        return !fs::exists(fs::symlink_status(link('A'))) && !fs::exists(fs::symlink_status(link('B')));
    }));
    EXPECT_TRUE(volume_of('K'));
}

TEST_F(DriveMount, StoppingTheServiceLeavesNoDriveBehind)
{
    // A folder that is not there yet is made for the mount.
    const fs::path folder = root_ / "sites/dav";
    fs::create_directories(root_ / "sites");
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site("X")).result, 0);
    ASSERT_EQ(mount(pipe, site(folder.string())).result, 0);
    auto x = volume_of('X');
    ASSERT_TRUE(x);
    stop_service();
    EXPECT_FALSE(fs::exists(fs::symlink_status(link('X'))));
    EXPECT_FALSE(is_mount_point(folder));
    EXPECT_TRUE(eventually([&] {
        for (const auto& m : mount_points())
            if (m.rfind(root_.string(), 0) == 0) return false;
        return true;
    })) << "no volume stays mounted";
}

TEST_F(DriveMount, AnotherUserCanNeitherUnmountNorRelabel)
{
    auto owner = connect();
    ASSERT_EQ(mount(owner, site("X")).result, 0);

    // This thread alone takes another user's identity to connect; the pipe keeps it.
    platform::message_pipe other;
    std::thread([&] {
        ASSERT_EQ(::syscall(SYS_setresuid, -1, 65534, -1), 0);
        other = connect();
        ASSERT_EQ(::syscall(SYS_setresuid, -1, 0, -1), 0);
    }).join();
    ASSERT_TRUE(other.valid());
    EXPECT_FALSE(unmount(other, "X"));
    EXPECT_FALSE(command_ok(other, cvdtserv_cmds::write_label({ "X", u"Mine now" })));
    EXPECT_TRUE(volume_of('X'));
    EXPECT_TRUE(command_ok(owner, cvdtserv_cmds::write_label({ "X", u"Ours" })));
    EXPECT_TRUE(unmount(owner, "X"));
}

} // namespace
