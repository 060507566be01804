// FTP sites as drives end to end: the real service program (installed under a temporary
// QUILLMAP_ROOT), the driver it starts, the client library's MountDrive with the FTP form, and
// vsftpd, proftpd and pure-ftpd on 127.0.0.1. Files are used through ordinary programs on the
// mounted drive and checked against the server's own disk.

#include "api/qmapi.h"
#include "platform/registry.hpp"
#include "service/ground/settings.hpp"
#include "tests/drive/quillmap_drive.hpp"
#include "tests/support/everyday_programs.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/ftp_command_tap.hpp"
#include "tests/support/ftp_restrictions.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/param_name.hpp"
#include "tests/support/server_sockets.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::ftp_server;
using testsupport::ftp_server_kind;
using testsupport::restriction_all_types;

int run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The SHA-256 of a file, as sha256sum prints it.
std::string sha256(const fs::path& file)
{
    const std::string command = "sha256sum '" + file.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
    std::array<char, 65> digest {};
    if (!p || std::fread(digest.data(), 1, 64, p.get()) != 64) return "no digest of " + file.string();
    return digest.data();
}

std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

using testsupport::read_file;
using testsupport::write_file;

std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// A folder of the test's own holding the served site and local files; gone last.
struct temp_dir : testsupport::temp_folder {
    temp_dir() : temp_folder("qm-ftpdrive")
    {
        fs::create_directories(path / "site");
        fs::create_directories(path / "local");
    }
};

class FtpDrive : public testing::TestWithParam<ftp_server_kind> {
protected:
    void SetUp() override
    {
        if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty())
            GTEST_SKIP() << missing;
        server_ = std::make_unique<ftp_server>(testsupport::ftp_server_options { GetParam(), site() });
        write_file(site() / "hello.txt", "hello");
        host_ = std::make_unique<testsupport::quillmap_drive_host>();
    }

    // The drives go before the server they use.
    void TearDown() override
    {
        host_.reset();
        server_.reset();
    }

    struct site_login {
        bool anonymous = false;
        bool passive = true;
        std::string password;   // empty: the account's own
        std::string url;        // empty: the test server
        std::vector<QMFTPRESTRICTIONS> restrictions;
    };

    int mount(const fs::path& folder, const site_login& login)
    {
        testsupport::ftp_site s;
        s.url = login.url.empty() ? server_->url("/") : login.url;
        if (!login.anonymous) {
            s.user = server_->account().name;
            s.password = login.password.empty() ? server_->account().password : login.password;
        }
        s.passive = login.passive;
        s.restrictions = login.restrictions;
        return host_->mount_ftp(folder, s);
    }

    fs::path drive(const char* name) const { return host_->root() / "drives" / name; }
    fs::path site() const { return dir_.path / "site"; }
    fs::path local() const { return dir_.path / "local"; }

    temp_dir dir_;
    std::unique_ptr<ftp_server> server_;
    std::unique_ptr<testsupport::quillmap_drive_host> host_;
};

TEST_P(FtpDrive, MountsPassiveAndActiveAnonymousAndUserAndFailuresHaveTheirCodes)
{
    ASSERT_EQ(mount(drive("a"), { .anonymous = true, .passive = true }), ResultOk) << server_->log();
    ASSERT_EQ(mount(drive("u"), { .anonymous = false, .passive = false }), ResultOk) << server_->log();
    for (const char* name : { "a", "u" }) {
        EXPECT_EQ(names_in(drive(name)), std::set<std::string> { "hello.txt" }) << name;
        EXPECT_EQ(read_file(drive(name) / "hello.txt"), "hello") << name;
    }
    EXPECT_EQ(mount(drive("w"), { .password = "not the password" }), ResultAuthFailed);
    EXPECT_EQ(mount(drive("w"), { .url = "ftp://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()) + "/" }),
              ResultLoginFailed);
    EXPECT_FALSE(testsupport::is_mount_point(drive("w")));
    EXPECT_EQ(host_->unmount(drive("a")), ResultOk);
    EXPECT_EQ(host_->unmount(drive("u")), ResultOk);
    EXPECT_FALSE(testsupport::is_mount_point(drive("u")));
    EXPECT_TRUE(fs::is_empty(drive("u")));
}

TEST_P(FtpDrive, FileWorkloadMatchesTheServersDisk)
{
    const std::string big = random_bytes(3 << 20, 7);
    write_file(site() / "big.bin", big);
    ASSERT_EQ(mount(drive("x"), {}), ResultOk) << server_->log();
    const fs::path x = drive("x");

    EXPECT_EQ(run({ "ls", "-l", x.string() }), 0);
    EXPECT_EQ(names_in(x), (std::set<std::string> { "big.bin", "hello.txt" }));

    // Out and in, each checked against the server's disk.
    ASSERT_EQ(run({ "cp", (x / "big.bin").string(), (local() / "out.bin").string() }), 0);
    EXPECT_EQ(sha256(local() / "out.bin"), sha256(site() / "big.bin"));
    write_file(local() / "in.bin", random_bytes((2 << 20) + 123, 8));
    ASSERT_EQ(run({ "cp", (local() / "in.bin").string(), (x / "in.bin").string() }), 0);
    EXPECT_EQ(sha256(x / "in.bin"), sha256(local() / "in.bin"));
    EXPECT_TRUE(eventually([&] { return sha256(site() / "in.bin") == sha256(local() / "in.bin"); }))
        << "the upload reaches the server";

    // Folders, a move into one, removals.
    ASSERT_EQ(run({ "mkdir", (x / "d").string() }), 0);
    EXPECT_TRUE(eventually([&] { return fs::is_directory(site() / "d"); })) << "the folder reaches the server";
    ASSERT_EQ(run({ "mv", (x / "in.bin").string(), (x / "d/moved.bin").string() }), 0);
    EXPECT_TRUE(eventually([&] { return !fs::exists(site() / "in.bin"); }));
    EXPECT_TRUE(eventually([&] { return sha256(site() / "d/moved.bin") == sha256(local() / "in.bin"); }));
    EXPECT_NE(run({ "rmdir", (x / "d").string() }), 0) << "not empty";
    ASSERT_EQ(run({ "rm", (x / "d/moved.bin").string() }), 0);
    EXPECT_TRUE(eventually([&] { return !fs::exists(site() / "d/moved.bin"); }));
    ASSERT_EQ(run({ "rmdir", (x / "d").string() }), 0);
    EXPECT_TRUE(eventually([&] { return !fs::exists(site() / "d"); }));
    EXPECT_EQ(names_in(x), (std::set<std::string> { "big.bin", "hello.txt" }));

    // A tarball of a few hundred files in nested folders unpacked onto the drive.
    const fs::path src = local() / "tree";
    for (int f = 0; f < 300; ++f) {
        const fs::path folder = src / ("d" + std::to_string(f % 12)) / ("s" + std::to_string(f % 3));
        fs::create_directories(folder);
        write_file(folder / ("file " + std::to_string(f) + ".dat"), random_bytes(static_cast<std::size_t>(f * 37 % 5000), f));
    }
    ASSERT_EQ(run({ "tar", "-C", local().string(), "-czf", (local() / "tree.tgz").string(), "tree" }), 0);
    ASSERT_EQ(run({ "tar", "-C", x.string(), "-xzf", (local() / "tree.tgz").string() }), 0);
    EXPECT_EQ(run({ "diff", "-r", src.string(), (x / "tree").string() }), 0);

    // Changes still queued at the unmount are carried to the server after it.
    EXPECT_EQ(host_->unmount(x), ResultOk);
    EXPECT_TRUE(eventually([&] { return run({ "diff", "-rq", src.string(), (site() / "tree").string() }) == 0; }, 30s))
        << "the server's copy after unmount";
    EXPECT_EQ(sha256(site() / "big.bin"), sha256(local() / "out.bin"));
}

// The bytes vsftpd reports it sent for downloads, from its transfer log lines.
std::uint64_t bytes_sent(const std::string& log)
{
    std::uint64_t total = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("DOWNLOAD:") == std::string::npos) continue;
        const std::size_t end = line.rfind(" bytes");
        if (end == std::string::npos) continue;
        const std::size_t begin = line.rfind(' ', end - 1);
        total += std::stoull(line.substr(begin + 1, end - begin - 1));
    }
    return total;
}

// A file read from start to end over a slow line (each command waits for a round trip, the server
// sends at a few MB/s): the kernel's read-ahead asks for bytes megabytes ahead of what arrived. The
// drive waits for its download to bring them rather than fetch them apart and start the download
// again, so the server sends the file once, in one transfer.
TEST_P(FtpDrive, AFileReadInOrderOverASlowLineComesInOneDownload)
{
    if (GetParam() != ftp_server_kind::vsftpd) GTEST_SKIP() << "the server's rate limit is vsftpd's";
    constexpr std::uint32_t rate = 6 << 20;
    server_ = std::make_unique<ftp_server>(testsupport::ftp_server_options { GetParam(), site(), true, true, rate });
    const std::string big = random_bytes(16 << 20, 9);
    write_file(site() / "slow.bin", big);
    testsupport::ftp_command_tap tap(server_->port());
    tap.delay_replies(40ms);
    ASSERT_EQ(mount(drive("s"), { .url = "ftp://127.0.0.1:" + std::to_string(tap.port()) + "/" }), ResultOk)
        << server_->log();
    const std::uint64_t before = bytes_sent(server_->log());
    tap.clear();
    EXPECT_TRUE(read_file(drive("s") / "slow.bin") == big);
    EXPECT_EQ(tap.count("RETR"), 1) << tap.transcript();
    EXPECT_EQ(tap.count("REST"), 0) << tap.transcript();
    EXPECT_TRUE(eventually([&] { return bytes_sent(server_->log()) - before >= big.size(); }))
        << bytes_sent(server_->log()) - before;
    EXPECT_LE(bytes_sent(server_->log()) - before, big.size() + (big.size() >> 4)) << "sent again";
    EXPECT_EQ(host_->unmount(drive("s")), ResultOk);
}

// "Open, unlink, use as scratch" over FTP, where a cut upload leaves a partial file behind: the file
// rewritten from its start through the descriptor stays off the server, before and after the unmount.
TEST_P(FtpDrive, AnUnlinkedOpenFileRewrittenFromItsStartStaysOffTheServer)
{
    const std::string data = random_bytes(300'000, 9);
    write_file(site() / "scratch.bin", data);
    ASSERT_EQ(mount(drive("x"), {}), ResultOk) << server_->log();
    const fs::path file = drive("x") / "scratch.bin";
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::unlink(file.c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(eventually([&] { return !fs::exists(site() / "scratch.bin"); })) << "the server's copy goes";

    const std::string head = random_bytes(100'000, 10);
    EXPECT_EQ(::pwrite(fd, head.data(), head.size(), 0), 100'000) << std::strerror(errno);
    std::string back(data.size(), '\0');
    EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), 300'000) << std::strerror(errno);
    EXPECT_TRUE(back == head + data.substr(head.size()));
    EXPECT_EQ(::close(fd), 0);
    EXPECT_FALSE(fs::exists(site() / "scratch.bin"));
    EXPECT_EQ(host_->unmount(drive("x")), ResultOk);
    EXPECT_FALSE(fs::exists(site() / "scratch.bin"));
}

// Ten readers on the drive at once, the registry allowing 16 sessions and the site's own
// restriction 4 (then 2): the server never holds more connections from the drive than that.
TEST_P(FtpDrive, SiteRestrictionHoldsTheServersConnectionsUnderTenReaders)
{
    {
        auto key = platform::registry_key::create(platform::registry_hive::local_machine,
                                                  std::string(service_settings_key) + "\\FTP");
        ASSERT_TRUE(key);
        for (const char* name : { "MaxReadSessions", "MaxRandomSessions", "MaxSequentialSessions", "MaxSessions",
                                  "MaxReadSessionsPerFile", "MaxRandomSessionsPerFile",
                                  "MaxSequentialSessionsPerFile", "MaxSessionsPerFile" })
            ASSERT_TRUE(key->set_dword(name, 16));
    }
    // The service reads the limits when it starts.
    host_->stop_service();
    ASSERT_EQ(host_->start_service(), ResultOk);
    std::vector<std::string> contents;
    for (int f = 0; f < 10; ++f) {
        contents.push_back(random_bytes(1 << 19, 100 + f));
        write_file(site() / ("f" + std::to_string(f)), contents.back());
    }
    // The driver's three request workers keep a drive below four connections on their own (three
    // seen with 16 allowed): a restriction of 2 shows the site's limit is the one that holds.
    for (std::uint32_t limit : { 4u, 2u }) {
        const fs::path l = drive(("l" + std::to_string(limit)).c_str());
        // Logged-in sessions of the drive unmounted before may still be closing: the peak counts
        // this drive's alone.
        for (int i = 0; i < 1000 && testsupport::server_connections(server_->port()) > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(testsupport::server_connections(server_->port()), 0) << "the unmounted drive's sessions stay";
        ASSERT_EQ(mount(l, { .restrictions = { restriction_all_types(limit) } }), ResultOk) << server_->log();
        testsupport::connection_peak watch(server_->port());
        std::atomic<int> good { 0 };
        std::vector<std::thread> readers;
        for (int r = 0; r < 10; ++r)
            readers.emplace_back([&, r] {
                for (int round = 0; round < 2; ++round) {
                    const int f = (r + round * 3) % 10;
                    if (read_file(l / ("f" + std::to_string(f))) == contents[static_cast<std::size_t>(f)]) ++good;
                }
            });
        for (auto& t : readers) t.join();
        const int peak = watch.stop();
        EXPECT_EQ(good, 20) << limit;
        EXPECT_GT(peak, 0) << limit;
        EXPECT_LE(peak, static_cast<int>(limit));
        EXPECT_EQ(host_->unmount(l), ResultOk);
    }
}

// Everyday programs on an FTP drive whose listings outdate after a second, so the drive soon lists
// what the server holds once the changes reached it.
class FtpDrivePrograms : public FtpDrive {
protected:
    void SetUp() override
    {
        FtpDrive::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto key = platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key);
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->set_dword("FolderContentsOutdateTime", outdate_ms));
        // The service reads its settings when it starts.
        host_->stop_service();
        ASSERT_EQ(host_->start_service(), ResultOk);
        ASSERT_EQ(mount(drive("p"), {}), ResultOk) << server_->log();
    }

    fs::path work_folder(const char* name)
    {
        fs::create_directory(drive("p") / name);
        return drive("p") / name;
    }
    testsupport::settle_fn settled(const char* name)
    {
        return [this, name] {
            using testsupport::tree_listing;
            EXPECT_TRUE(eventually([&] { return tree_listing(drive("p") / name) == tree_listing(site() / name); }, 30s))
                << "drive:\n" << tree_listing(drive("p") / name) << "server:\n" << tree_listing(site() / name);
            std::this_thread::sleep_for(std::chrono::milliseconds(outdate_ms + 500));
            tree_listing(drive("p") / name); // lists every folder again, with the server's times
        };
    }

    static constexpr std::uint32_t outdate_ms = 1000;
};

TEST_P(FtpDrivePrograms, TimesAndModesAProgramSetsStand)
{
    testsupport::check_set_times_and_modes(work_folder("times"), settled("times"));
}

TEST_P(FtpDrivePrograms, RsyncRunTwiceSendsNothingTheSecondTime)
{
    testsupport::check_rsync_twice(local(), work_folder("rsync"), settled("rsync"));
}

TEST_P(FtpDrivePrograms, MakeBuildsARunnableProgramAndBuildsAgainAfterTouch)
{
    testsupport::check_make_after_touch(work_folder("make"), settled("make"));
}

TEST_P(FtpDrivePrograms, ChangesWithinOneSecondKeepTheirOrderAndMakeRelinks)
{
    testsupport::check_changes_in_one_second_keep_their_order(work_folder("second"), settled("second"));
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpDrivePrograms,
                         testing::Values(ftp_server_kind::vsftpd, ftp_server_kind::proftpd, ftp_server_kind::pure_ftpd),
                         [](const testing::TestParamInfo<ftp_server_kind>& info) {
                             return testsupport::param_name(testsupport::ftp_server_name(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(Servers, FtpDrive,
                         testing::Values(ftp_server_kind::vsftpd, ftp_server_kind::proftpd, ftp_server_kind::pure_ftpd),
                         [](const testing::TestParamInfo<ftp_server_kind>& info) {
                             return testsupport::param_name(testsupport::ftp_server_name(info.param));
                         });

} // namespace
