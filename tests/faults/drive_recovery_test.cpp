// Data a program was told it wrote that never reach the server, through real mounts (the real
// service, its driver and the client library) on Apache mod_dav and vsftpd: an upload the server
// refuses, and an unmount while an upload runs to a slow server, to one that went silent, to one
// that stopped taking the body or to one that stopped. Each time the program's bytes end up whole
// in the recovery folder of the drive's owner, the log names the file, and the unmount's answer
// says whether everything arrived. With the server stopped, a delete that keeps failing holds back
// no other change nor any program, changes of the same name keep their order once the server is
// back, and a delete or rename still not done when the drive goes is named as not done.

#include "api/qmapi.h"
#include "platform/registry.hpp"
#include "tests/support/tcp_relay.hpp"
#include "service/ground/settings.hpp"
#include "tests/drive/quillmap_drive.hpp"
#include "tests/support/dav_server.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class backend { apache, vsftpd };

const char* backend_name(backend b) { return b == backend::apache ? "apache" : "vsftpd"; }

std::string bytes_for(unsigned seed, std::size_t size)
{
    std::string b(size, '\0');
    std::mt19937 gen(seed);
    for (auto& c : b) c = static_cast<char>(gen());
    return b;
}

// How long the end of a drive waits for its changes in these tests.
constexpr std::uint32_t wait_limit_ms = 4000;
// A rate at which the uploads below take far longer than that wait.
constexpr std::uint32_t slow_rate = 128u << 10;

class DriveRecovery : public testing::TestWithParam<backend> {
protected:
    void SetUp() override
    {
        if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty())
            GTEST_SKIP() << missing;
        if (GetParam() == backend::apache && !testsupport::dav_server::installed(testsupport::dav_server::kind::apache))
            GTEST_SKIP() << "Apache with mod_dav is not installed";
        host_ = std::make_unique<testsupport::quillmap_drive_host>();
        auto key = platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key);
        ASSERT_TRUE(key);
        key->set_dword("UnmountWaitLimit", wait_limit_ms);
        // The service reads its settings when it starts.
        host_->stop_service();
        ASSERT_EQ(host_->start_service(), ResultOk);
        drive_ = host_->root() / "mnt" / backend_name(GetParam());
    }

    // The drives go before the servers they use.
    void TearDown() override
    {
        host_.reset();
        relay_.reset();
        ftp_.reset();
        dav_.reset();
    }

    // Starts the server (vsftpd sending at `ftp_rate` bytes a second when not 0), with a folder
    // "locked" its user may read but not change, and mounts it through a relay (for FTP the
    // control connection: the server's data connections come straight).
    void serve_and_mount(std::uint32_t ftp_rate = 0)
    {
        if (GetParam() == backend::apache) {
            dav_ = std::make_unique<testsupport::dav_server>(testsupport::dav_server::kind::apache);
            site_ = dav_->root();
            relay_ = std::make_unique<testsupport::tcp_relay>(dav_->port());
        } else {
            fs::create_directories(dir_.path / "site");
            testsupport::ftp_server_options options { testsupport::ftp_server_kind::vsftpd, dir_.path / "site" };
            options.max_rate = ftp_rate;
            ftp_ = std::make_unique<testsupport::ftp_server>(options);
            site_ = ftp_->root();
            relay_ = std::make_unique<testsupport::tcp_relay>(ftp_->port());
        }
        // The test's own (root's), 0755.
        fs::create_directories(site_ / "locked");
        if (dav_) {
            const std::string url = "http://127.0.0.1:" + std::to_string(relay_->port()) + "/";
            ASSERT_EQ(host_->mount_dav(drive_, url, dav_->user(), dav_->password()), ResultOk);
        } else {
            const std::string url = "ftp://127.0.0.1:" + std::to_string(relay_->port()) + "/";
            testsupport::ftp_site site { url, ftp_->account().name, ftp_->account().password };
            ASSERT_EQ(host_->mount_ftp(drive_, site), ResultOk);
        }
        ASSERT_TRUE(testsupport::is_mount_point(drive_));
        // Listed once, so making files below needs nothing of the server.
        ASSERT_TRUE(fs::is_directory(drive_ / "locked"));
    }

    fs::path recovery_root() const { return host_->root() / "var/lib/quillmap/recovered"; }

    // Every file kept for root (the owner of these drives), by its path below root's folder.
    std::map<std::string, std::string> recovered() const
    {
        std::map<std::string, std::string> kept;
        const fs::path owner = recovery_root() / "0";
        std::error_code ec;
        for (fs::recursive_directory_iterator it(owner, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file()) kept[it->path().lexically_relative(owner).string()] = testsupport::read_file(it->path());
        return kept;
    }

    // The one file kept for `remote` ("/locked/new.bin"), checked for its name and modes; its bytes.
    std::string kept_once(const std::string& remote)
    {
        const auto kept = recovered();
        EXPECT_EQ(kept.size(), 1u) << "files kept: " << kept.size();
        if (kept.size() != 1) return {};
        const std::string drive_folder = drive_.string().substr(1);
        std::string expected_start = drive_folder;
        for (char& c : expected_start) if (c == '/') c = '_';
        expected_start += remote + ".";
        const auto& [name, bytes] = *kept.begin();
        EXPECT_TRUE(name.starts_with(expected_start)) << name << " does not start with " << expected_start;
        const fs::path where = recovery_root() / "0" / name;
        struct stat st {};
        EXPECT_EQ(::stat(where.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(::stat(where.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        const std::string log = service_log();
        EXPECT_NE(log.find("Data that did not reach the server kept in " + where.string() + ": upload " + remote),
                  std::string::npos)
            << "the log names the kept file\n" << log;
        return bytes;
    }

    std::string service_log() const
    {
        const std::string t = testsupport::read_file(host_->root() / "var/log/qmsvc.log");
        return t.substr(t.size() > 6000 ? t.size() - 6000 : 0);
    }

    // What the server holds at remote, or nullopt.
    std::optional<std::string> on_server(const std::string& remote) const
    {
        const fs::path p = site_ / remote.substr(1);
        if (!fs::exists(p)) return std::nullopt;
        return testsupport::read_file(p);
    }

    testsupport::temp_folder dir_ { "qm-recovery" };
    std::unique_ptr<testsupport::dav_server> dav_;
    std::unique_ptr<testsupport::ftp_server> ftp_;
    std::unique_ptr<testsupport::tcp_relay> relay_;
    std::unique_ptr<testsupport::quillmap_drive_host> host_;
    fs::path site_;
    fs::path drive_;
};

// The program is told its write succeeded; the server refuses the file for good (vsftpd's 553) or
// after the retries (Apache's 500). The program's bytes wait in the recovery folder, and nowhere
// else: not on the server, and the drive shows what the server holds.
TEST_P(DriveRecovery, AnUploadTheServerRefusesIsKeptForTheOwner)
{
    serve_and_mount();
    const std::string data = bytes_for(1, 300000);
    testsupport::write_file(drive_ / "locked" / "new.bin", data);
    // The log line follows the kept file's last byte.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return service_log().find("Data that did not reach the server kept in ") != std::string::npos; }, 60s))
        << "nothing kept\n" << service_log();
    EXPECT_TRUE(kept_once("/locked/new.bin") == data) << "the kept bytes differ from the program's";
    EXPECT_FALSE(on_server("/locked/new.bin").has_value());
    EXPECT_TRUE(testsupport::eventually([&] { return !fs::exists(drive_ / "locked" / "new.bin"); }, 20s))
        << "the drive still shows the refused file";
}

// An upload that reaches the server before the wait ends: the unmount answers 0 and keeps nothing.
TEST_P(DriveRecovery, AnUnmountWhoseUploadArrivesAnswersZero)
{
    serve_and_mount(slow_rate);
    if (dav_) relay_->limit_rate(slow_rate);
    const std::string data = bytes_for(2, 64u << 10);
    testsupport::write_file(drive_ / "done.bin", data);
    EXPECT_EQ(host_->unmount(drive_), ResultOk) << service_log();
    EXPECT_TRUE(on_server("/done.bin") == data) << "the server holds other bytes";
    EXPECT_TRUE(recovered().empty());
}

// An upload to a slow server that would outlast the wait: the unmount answers when the wait ends,
// not after the whole upload, says that not everything arrived, and the bytes are kept.
TEST_P(DriveRecovery, AnUnmountDuringALongUploadKeepsItsDataAndSaysSo)
{
    serve_and_mount(slow_rate);
    if (dav_) relay_->limit_rate(slow_rate);
    // About twenty seconds at that rate.
    const std::string data = bytes_for(3, 20 * slow_rate);
    testsupport::write_file(drive_ / "long.bin", data);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(host_->unmount(drive_), ResultOk) << "the answer says not everything arrived";
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 15s) << "the unmount waited for the whole upload";
    EXPECT_FALSE(testsupport::is_mount_point(drive_));
    EXPECT_TRUE(kept_once("/long.bin") == data) << "the kept bytes differ from the program's";
    EXPECT_FALSE(on_server("/long.bin") == data);
}

// The server goes silent (the relay passes nothing more: a hung server) or away (every connection
// reset, the port closed) with an upload queued, or stops taking a body far larger than the socket
// buffers in its middle (its window full: the upload's write blocks; WebDAV only, as FTP's data
// connections do not pass the relay): the unmount answers within its bounds, says so, and the
// change is kept, not dropped.
TEST_P(DriveRecovery, AnUnmountWithTheServerGoneKeepsTheChange)
{
    struct outage {
        const char* name;
        bool stopped;         // else held after hold_at client bytes
        std::uint64_t hold_at;
        std::size_t size;
        bool dav_only;
    };
    const outage cases[] = {
        {"silent", false, 0, 100000, false},
        {"stopped", true, 0, 100000, false},
        {"stops reading mid-body", false, 2u << 20, 48u << 20, true},
    };
    for (const outage& c : cases) {
        if (c.dav_only && GetParam() != backend::apache) continue;
        SCOPED_TRACE(c.name);
        serve_and_mount();
        if (c.stopped)
            relay_->stop();
        else
            relay_->hold_after(c.hold_at);
        const std::string data = bytes_for(4, c.size);
        testsupport::write_file(drive_ / "late.bin", data);
        if (c.hold_at != 0) {
            ASSERT_TRUE(relay_->wait_held(30s)) << "the upload never reached the hold";
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(host_->unmount(drive_), ResultOk) << "the answer says not everything arrived";
        // The wait, and the network time-out of a request under way (a blocked write that still
        // moved a few bytes waits it again).
        EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
        EXPECT_TRUE(kept_once("/late.bin") == data) << "the kept bytes differ from the program's";
        const std::string log = service_log();
        EXPECT_NE(log.find("Change did not reach the server before the drive went: upload /late.bin"),
                  std::string::npos)
            << log;
        EXPECT_FALSE(on_server("/late.bin") == data);
        relay_.reset();
        ftp_.reset();
        dav_.reset();
        fs::remove_all(recovery_root());
    }
}

// The server stops with files on it. A delete that cannot reach it is retried for half a minute;
// meanwhile a rename, a new file and a delete with a new file of the same name answer at once (while
// that first delete is still being tried), and once the server is back every change arrives, the
// new file of a deleted name after its delete.
TEST_P(DriveRecovery, AChangeRetriedForAStoppedServerHoldsNoOtherBack)
{
    serve_and_mount();
    const std::string moved = bytes_for(5, 3000), renewed = bytes_for(6, 4000), fresh = bytes_for(7, 150000);
    testsupport::write_file(drive_ / "torm.txt", "victim");
    testsupport::write_file(drive_ / "tomv.txt", moved);
    testsupport::write_file(drive_ / "again.txt", "old");
    ASSERT_TRUE(testsupport::eventually(
        [&] { return on_server("/torm.txt") && on_server("/tomv.txt") && on_server("/again.txt") == "old"; }, 20s));
    relay_->stop();

    const std::string given_up = "Change could not be replayed to the server: delete /torm.txt";
    auto changes = std::async(std::launch::async, [&] {
        fs::remove(drive_ / "torm.txt");
        fs::rename(drive_ / "tomv.txt", drive_ / "moved.txt");
        testsupport::write_file(drive_ / "new.bin", fresh);
        fs::remove(drive_ / "again.txt");
        testsupport::write_file(drive_ / "again.txt", renewed);
    });
    // The delete's retries end after about thirty seconds; an answer after that is a program held.
    ASSERT_EQ(changes.wait_for(90s), std::future_status::ready) << "the changes never answered";
    changes.get();
    EXPECT_EQ(service_log().find(given_up), std::string::npos)
        << "the programs waited until the first delete gave up\n" << service_log();
    EXPECT_FALSE(fs::exists(drive_ / "torm.txt"));
    EXPECT_TRUE(testsupport::read_file(drive_ / "moved.txt") == moved);
    EXPECT_TRUE(testsupport::read_file(drive_ / "again.txt") == renewed);

    relay_->start();
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            return !on_server("/torm.txt") && !on_server("/tomv.txt") && on_server("/moved.txt") == moved &&
                   on_server("/new.bin") == fresh && on_server("/again.txt") == renewed;
        },
        60s))
        << "not every change reached the server in order\n" << service_log();
    EXPECT_EQ(service_log().find(given_up), std::string::npos) << service_log();
    EXPECT_EQ(host_->unmount(drive_), ResultOk) << service_log();
    EXPECT_TRUE(recovered().empty());
}

// A delete and a rename that cannot reach the stopped server before the drive goes are not dropped
// unseen: the unmount's answer says not everything arrived and the log names each as not done.
TEST_P(DriveRecovery, AnUnmountWithTheServerGoneNamesTheChangesNotDone)
{
    serve_and_mount();
    testsupport::write_file(drive_ / "torm.txt", "victim");
    testsupport::write_file(drive_ / "tomv.txt", "mv me");
    ASSERT_TRUE(testsupport::eventually([&] { return on_server("/torm.txt") && on_server("/tomv.txt"); }, 20s));
    relay_->stop();
    fs::remove(drive_ / "torm.txt");
    fs::rename(drive_ / "tomv.txt", drive_ / "moved.txt");
    EXPECT_NE(host_->unmount(drive_), ResultOk) << "the answer says not everything arrived";
    const std::string log = service_log();
    for (const char* change : {"delete /torm.txt", "rename /tomv.txt -> /moved.txt"})
        EXPECT_NE(log.find(std::string("Change did not reach the server before the drive went: ") + change),
                  std::string::npos)
            << change << "\n" << log;
    EXPECT_TRUE(on_server("/torm.txt") == "victim");
    EXPECT_TRUE(on_server("/tomv.txt") == "mv me");
    EXPECT_TRUE(recovered().empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, DriveRecovery, testing::Values(backend::apache, backend::vsftpd),
                         [](const testing::TestParamInfo<backend>& info) { return std::string(backend_name(info.param)); });

}  // namespace
