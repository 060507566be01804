// Mounting WebDAV sites as drives end to end: the real service program started through the service
// manager, the real driver it installs and starts, Apache mod_dav, and command records written to
// the real command pipe. Drive letters are links under the service's DriveRoot; folder mount points
// are bind mounts.

#include "platform/bytes.hpp"
#include "platform/codepage.hpp"
#include "protocol/cmd_client_records.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/service_drives.hpp"
#include "tests/support/temp_folder.hpp"

#include <csignal>
#include <fcntl.h>
#include <set>
#include <string>


namespace {

using namespace testsupport;

class DriveMount : public service_drive_test { };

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

// The drive's number is free again once it is gone: the remount takes it, and its volume serves.
TEST_F(DriveMount, UnmountRemovesLinkAndMountAndARemountTakesItsIndexAgain)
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
    EXPECT_EQ(after->filename(), before->filename());
    std::ifstream in(link('X') / "hello.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "hello");
}

// Anonymous pure-ftpd runs in a mount namespace of its own, a copy of every mount there was; a
// copy of the drive would keep its volume alive after the unmount, and the unmount would fail.
TEST_F(DriveMount, AServerStartedInAMountNamespaceOfItsOwnDoesNotHoldTheDrive)
{
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site("X")).result, 0);
    auto volume = volume_of('X');
    ASSERT_TRUE(volume);
    temp_folder served("qm-ftpns");
    ftp_server server({ ftp_server_kind::pure_ftpd, served.path, true, false });
    EXPECT_TRUE(unmount(pipe, "X"));
    EXPECT_TRUE(eventually([&] { return !is_mount_point(*volume); }));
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

// A folder is the same folder with or without a trailing "/": listed without it, unmounted either way.
TEST_F(DriveMount, FolderWithATrailingSlashIsTheSameFolder)
{
    const fs::path a = root_ / "sites/a";
    const fs::path b = root_ / "sites/b";
    fs::create_directories(a);
    fs::create_directories(b);
    auto pipe = connect();
    auto drives_list = [&] {
        EXPECT_EQ(pipe.write(write_header_only(cmd::gdsl)).status, pipe_status::ok);
        auto r = reply(pipe);
        auto text = r ? read_gdsl_reply(*r) : std::nullopt;
        return text ? platform::utf16_to_utf8(*text) : std::string("no reply");
    };
    ASSERT_EQ(mount(pipe, site(a.string() + "/")).result, 0);
    ASSERT_EQ(mount(pipe, site(b.string())).result, 0);
    EXPECT_EQ(drives_list(), a.string() + b.string());
    EXPECT_EQ(mount(pipe, site(a.string() + "//")).result, -6) << "already a mount point";
    EXPECT_TRUE(unmount(pipe, a.string()));
    EXPECT_TRUE(unmount(pipe, b.string() + "/"));
    EXPECT_FALSE(is_mount_point(a));
    EXPECT_FALSE(is_mount_point(b));
    EXPECT_EQ(drives_list(), "");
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

TEST_F(DriveMount, UninstallAfterAMountLeavesNoProcessOfOursAndNoVolume)
{
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site("X")).result, 0);
    ASSERT_TRUE(volume_of('X'));
    const pid_t driver = testsupport::driver_service_pid();
    ASSERT_GT(driver, 0);
    std::error_code ec;
    auto status = service()->query_status(ec);
    ASSERT_TRUE(status);
    const pid_t service_pid = status->pid;
    pipe.close();

    ASSERT_EQ(run_qmsvc("/Uninstall"), 0);
    EXPECT_TRUE(eventually([&] { return ::kill(service_pid, 0) != 0; })) << "the service still runs";
    EXPECT_TRUE(eventually([&] { return ::kill(driver, 0) != 0; })) << "the driver outlived the uninstall";
    EXPECT_EQ(testsupport::driver_service_pid(), 0);
    EXPECT_FALSE(service());
    EXPECT_FALSE(fs::exists(fs::symlink_status(link('X'))));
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

    auto other = connect_as_nobody();
    ASSERT_TRUE(other.valid());
    EXPECT_FALSE(unmount(other, "X"));
    EXPECT_FALSE(command_ok(other, cvdtserv_cmds::write_label({ "X", u"Mine now" })));
    EXPECT_TRUE(volume_of('X'));
    EXPECT_TRUE(command_ok(owner, cvdtserv_cmds::write_label({ "X", u"Ours" })));
    EXPECT_TRUE(unmount(owner, "X"));
}

} // namespace

namespace {

TEST_F(DriveMount, ADriverThatWentAwayIsStartedAgainByTheNextMount)
{
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site("X")).result, 0);
    const pid_t first = testsupport::driver_service_pid();
    ASSERT_GT(first, 0);
    testsupport::stop_driver_service();
    auto again = mount(pipe, site("Y"));
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(again.progress, (std::vector<std::uint32_t> { 30, 50, 60, 80 })) << "the driver is set up anew";
    EXPECT_NE(testsupport::driver_service_pid(), first);
    EXPECT_TRUE(volume_of('Y'));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link('X')))) << "the lost drive's letter is freed";
}

TEST_F(DriveMount, RememberedDrivesAreMountedAgainWhenTheServiceStarts)
{
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site("X")).result, 0);
    EXPECT_TRUE(command_ok(pipe, write_aumt(u'X', true, u'X'))) << "a mounted drive is remembered";
    EXPECT_FALSE(command_ok(pipe, write_aumt(u'Q', true, u'Q'))) << "nothing mounted at Q";

    // Remembered only: logged in and stored, nothing mounted.
    auto later = site("Y");
    later.ScheduleAutoMountOnly = 1;
    later.Param = u"later";
    EXPECT_EQ(mount(pipe, later).result, 0);
    EXPECT_FALSE(volume_of('Y'));

    ASSERT_EQ(pipe.write(write_header_only(cmd::gadl)).status, pipe_status::ok);
    auto listed = reply(pipe);
    ASSERT_TRUE(listed);
    auto records = read_gadl_reply(*listed);
    ASSERT_TRUE(records);
    EXPECT_EQ(records->letters, u"XY");
    EXPECT_EQ(records->site_texts, (std::vector<std::u16string> { u"site", u"later" }));

    stop_service();
    EXPECT_TRUE(eventually([&] { return !volume_of('X'); })) << "the drives go with the service";
    std::error_code ec;
    ASSERT_TRUE(service()->start(ec)) << ec.message();
    ASSERT_TRUE(eventually([&] { return volume_of('X') && volume_of('Y'); }, 30s)) << "both come back";
    for (char letter : { 'X', 'Y' }) {
        std::ifstream in(link(letter) / "hello.txt");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "hello") << letter;
    }
}

TEST_F(DriveMount, AfterACrashTheRememberedLetterComesBack)
{
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site("X")).result, 0);
    ASSERT_TRUE(command_ok(pipe, write_aumt(u'X', true, u'X')));
    const auto before = volume_of('X');
    ASSERT_TRUE(before);
    std::error_code ec;
    auto status = service()->query_status(ec);
    ASSERT_TRUE(status && status->pid > 0);
    ASSERT_EQ(::kill(status->pid, SIGKILL), 0);
    pipe = {};
    ASSERT_TRUE(eventually([&] { return state() == platform::service_state::stopped; }, 20s));
    EXPECT_TRUE(eventually([&] { return !is_mount_point(*before); }, 15s)) << "the volume goes with the service";
    EXPECT_TRUE(fs::is_symlink(link('X'))) << "a killed service leaves its link";

    ASSERT_TRUE(service()->start(ec)) << ec.message();
    ASSERT_TRUE(eventually([&] { return volume_of('X').has_value(); }, 30s)) << "the remembered drive comes back";
    EXPECT_EQ(*volume_of('X'), *before) << "on the device path the dead drive had";
    auto again = connect();
    ASSERT_EQ(again.write(write_header_only(cmd::gdsl)).status, pipe_status::ok);
    auto listed = reply(again);
    ASSERT_TRUE(listed);
    EXPECT_EQ(read_gdsl_reply(*listed), u"X") << "the service holds the drive";
    std::ifstream in(link('X') / "hello.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "hello");
}

// A program still holds a file of the dead drive open, so its driver takes a while to end; the
// service started again meanwhile waits for it to go and starts a driver of its own.
TEST_F(DriveMount, AfterACrashWithAFileHeldOpenTheDriverEndsAndTheDriveComesBack)
{
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site("X")).result, 0);
    ASSERT_TRUE(command_ok(pipe, write_aumt(u'X', true, u'X')));
    const pid_t first = testsupport::driver_service_pid();
    ASSERT_GT(first, 0);
    const int held = ::open((link('X') / "hello.txt").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    std::error_code ec;
    auto status = service()->query_status(ec);
    ASSERT_TRUE(status && status->pid > 0);
    // Held until the new service is starting, the driver is as late to see its service die as on a
    // busy machine.
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    const bool killed = ::kill(status->pid, SIGKILL) == 0;
    pipe = {};
    const bool ended = killed && eventually([&] { return state() == platform::service_state::stopped; }, 20s);
    const bool started = ended && service()->start(ec);
    ASSERT_EQ(::kill(first, SIGCONT), 0);
    ASSERT_TRUE(ended) << "the killed service ends";
    ASSERT_TRUE(started) << ec.message();
    // Until the dying driver lets its volume go, the dead service's link still leads to it: the
    // drive is back once a driver of the new service serves it.
    EXPECT_TRUE(eventually([&] {
        const pid_t driver = testsupport::driver_service_pid();
        return driver > 0 && driver != first && volume_of('X').has_value();
    }, 30s)) << "the remembered drive comes back on a driver of its own";
    ::close(held);
    // The new driver's volume may show a moment before the service answers on it.
    std::string text;
    EXPECT_TRUE(eventually([&] {
        std::ifstream in(link('X') / "hello.txt");
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return text == "hello";
    }, 30s)) << "the file reads through the drive that came back: \"" << text << "\"";
}

TEST_F(DriveMount, ARememberedDriveComesBackWithItsCodePage)
{
    server_->write_file("caf\xc3\xa9.txt", "accented");
    auto pipe = connect();
    auto utf8 = site("X");
    utf8.CodePage = 65001;
    utf8.VolumeLabel = u"Mine";
    ASSERT_EQ(mount(pipe, utf8).result, 0);
    ASSERT_TRUE(fs::exists(link('X') / "caf\xc3\xa9.txt"));
    ASSERT_TRUE(command_ok(pipe, write_aumt(u'X', true, u'X')));
    pipe = {};

    stop_service();
    std::error_code ec;
    ASSERT_TRUE(service()->start(ec)) << ec.message();
    ASSERT_TRUE(eventually([&] { return volume_of('X').has_value(); }, 30s));
    std::ifstream in(link('X') / "caf\xc3\xa9.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "accented") << "the name still reads in the drive's code page";
}

// A listing larger than one reply can carry comes whole: more entries than a single message holds.
TEST_F(DriveMount, AFolderOfSixtyThousandFilesListsCompletely)
{
    constexpr int count = 60000;
    server_->make_folder("big");
    for (int i = 0; i < count; ++i)
        std::ofstream(server_->root() / "big" / ("file-" + std::to_string(i) + ".txt"));
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site("X")).result, 0);

    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(link('X') / "big", ec))
        names.insert(e.path().filename().string());
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(names.size(), static_cast<std::size_t>(count));
    EXPECT_TRUE(names.contains("file-0.txt"));
    EXPECT_TRUE(names.contains("file-" + std::to_string(count - 1) + ".txt"));
}

// A mount record whose fields do not parse is refused with -1 before any login: nothing mounted,
// nothing remembered. Records read whole from bytes that are no mount request (one byte repeated)
// are the first such cases.
TEST_F(DriveMount, MountRecordsThatDoNotParseAreRefusedAndRememberNothing)
{
    auto pipe = connect();
    // The shortest run of 0x42 bytes behind the header that reads as a whole record of the code.
    auto filled = [](std::uint32_t code, auto read) {
        for (std::size_t size = 16; size < 4096; ++size) {
            bytes_t m(size, 0x42);
            platform::byte_writer w;
            w.u32(static_cast<std::uint32_t>(size));
            w.u32(code);
            std::copy(w.data().begin(), w.data().end(), m.begin());
            if (read(m)) return m;
        }
        ADD_FAILURE() << "no run of 0x42 reads as a record";
        return bytes_t();
    };
    const bytes_t dav_bytes = filled(cmd::mntd, [](const bytes_t& m) { return cvdtserv_cmds::read_mount_dav(m).has_value(); });
    const bytes_t base_bytes = filled(cmd::mnt2, [](const bytes_t& m) { return cvdtserv_cmds::read_mount_drive2(m).has_value(); });
    ASSERT_TRUE(cvdtserv_cmds::read_mount_dav(dav_bytes)->ScheduleAutoMountOnly != 0) << "would only be remembered";

    auto with = [&](auto change) {
        auto m = site("Y");
        change(m);
        return cvdtserv_cmds::write_mount_dav(m);
    };
    const std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()) + "/";
    const struct {
        const char* what;
        bytes_t request;
    } cases[] = {
        {"'mntd' of 0x42 bytes", dav_bytes},
        {"'mnt2' of 0x42 bytes", base_bytes},
        {"mount point of two letters", with([](auto& m) { m.DriveLetter = "YY"; })},
        {"remembered under a folder", with([&](auto& m) { m.DriveLetter = (root_ / "sites/y").string(); m.ScheduleAutoMountOnly = 1; })},
        {"another scheme", with([](auto& m) { m.URL = "gopher://127.0.0.1/"; })},
        {"no server", with([](auto& m) { m.URL = "http:///site/"; })},
        {"unknown version", with([](auto& m) { m.Version = 0x42424242; })},
        {"unknown code page", with([](auto& m) { m.CodePage = 0x42424242; })},
        {"a line break in the user name", with([](auto& m) { m.User += "\r\nDELE x"; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = mount_with(pipe, c.request);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_TRUE(outcome.progress.empty()) << "nothing was started";
    }
    EXPECT_FALSE(volume_of('Y'));
    EXPECT_FALSE(volume_of('B'));
    auto gadl = [&] {
        EXPECT_EQ(pipe.write(write_header_only(cmd::gadl)).status, pipe_status::ok);
        auto r = reply(pipe);
        auto records = r ? read_gadl_reply(*r) : std::nullopt;
        return records ? records->letters : u"no reply";
    };
    EXPECT_EQ(gadl(), u"") << "nothing remembered";

    // A record that parses is only remembered, its login not tried: a server that is down shows
    // when the drive comes up at the next start.
    EXPECT_EQ(mount(pipe, [&] {
                  auto m = site("Y");
                  m.URL = dead;
                  m.ScheduleAutoMountOnly = 1;
                  return m;
              }()).result,
              0);
    EXPECT_EQ(gadl(), u"Y");
    EXPECT_FALSE(volume_of('Y'));
}

} // namespace
