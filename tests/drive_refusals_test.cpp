// Changes a server refuses, through a real mount: the real service, its driver and the client
// library over Apache mod_dav, vsftpd and proftpd. A folder of the site belongs to root, so the
// server's user (www-data, the FTP account) may read but not change it. Every change made there
// on the drive is refused by the server; the drive then shows what the server holds within
// seconds, long before its listings outdate, and changes elsewhere still reach the server.

#include "api/qmapi.h"
#include "platform/registry.hpp"
#include "service/ground/settings.hpp"
#include "tests/drive/quillmap_drive.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/dav_server.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class backend { apache, vsftpd, proftpd };

const char* backend_name(backend b)
{
    switch (b) {
    case backend::apache: return "apache";
    case backend::vsftpd: return "vsftpd";
    case backend::proftpd: return "proftpd";
    }
    return "?";
}

using testsupport::read_file;
using testsupport::write_file;

// Every folder and file below root by relative path: "/" for a folder, else the file's bytes.
std::map<std::string, std::string> tree_of(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    std::error_code ec;
    // A server's temporary file may go while the walk passes it.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        const bool folder = it->is_directory(type_ec);
        tree[it->path().lexically_relative(root).string()] = folder ? "/" : read_file(it->path());
    }
    if (ec) tree["<walk failed>"] = ec.message();
    return tree;
}

std::string describe(const std::map<std::string, std::string>& tree)
{
    std::string out;
    for (const auto& [path, what] : tree) out += "  " + path + (what == "/" ? "/" : " = \"" + what + "\"") + "\n";
    return out;
}

class DriveRefusals : public testing::TestWithParam<backend> {
protected:
    void SetUp() override
    {
        if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty())
            GTEST_SKIP() << missing;
        if (GetParam() == backend::apache) {
            if (!testsupport::dav_server::installed(testsupport::dav_server::kind::apache))
                GTEST_SKIP() << "Apache with mod_dav is not installed";
            dav_ = std::make_unique<testsupport::dav_server>(testsupport::dav_server::kind::apache);
            dav_->write_file("free.txt", "free");
            site_ = dav_->root();
        } else {
            fs::create_directories(dir_.path / "site");
            ftp_ = std::make_unique<testsupport::ftp_server>(testsupport::ftp_server_options {
                GetParam() == backend::vsftpd ? testsupport::ftp_server_kind::vsftpd : testsupport::ftp_server_kind::proftpd,
                dir_.path / "site" });
            site_ = ftp_->root();
            write_file(site_ / "free.txt", "free");
            const auto& account = ftp_->account();
            ASSERT_EQ(::chown((site_ / "free.txt").c_str(), account.uid, account.gid), 0);
        }
        // The test's own (root's), 0755: the server's user reads it and changes nothing in it.
        fs::create_directories(site_ / "locked" / "sub");
        write_file(site_ / "locked" / "f.txt", "kept");
        write_file(site_ / "locked" / "g.txt", "stays");
        write_file(site_ / "locked" / "h.txt", "old words");
        // Each conflict below in a folder of its own: no other change lists it again meanwhile.
        if (dav_) {
            dav_->make_folder("x/mine");
            dav_->make_folder("y");
        } else {
            fs::create_directories(site_ / "x" / "mine");
            fs::create_directories(site_ / "y");
        }

        host_ = std::make_unique<testsupport::quillmap_drive_host>();
        // Listings outlive the test: only the refusals may bring the server's view back.
        auto key = platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key);
        ASSERT_TRUE(key);
        key->set_dword("FolderContentsOutdateTime", 3'600'000);
        // The service reads its settings when it starts.
        host_->stop_service();
        ASSERT_EQ(host_->start_service(), ResultOk);
        drive_ = host_->root() / "mnt" / backend_name(GetParam());
        if (dav_) {
            ASSERT_EQ(host_->mount_dav(drive_, *dav_), ResultOk);
        } else {
            testsupport::ftp_site site { ftp_->url("/"), ftp_->account().name, ftp_->account().password };
            ASSERT_EQ(host_->mount_ftp(drive_, site), ResultOk);
        }
        ASSERT_TRUE(testsupport::is_mount_point(drive_));
    }

    // The drives go before the servers they use.
    void TearDown() override
    {
        host_.reset();
        ftp_.reset();
        dav_.reset();
    }

    std::string service_log() const
    {
        const std::string t = read_file(host_->root() / "var/log/qmsvc.log");
        return t.substr(t.size() > 4000 ? t.size() - 4000 : 0);
    }

    testsupport::temp_folder dir_ { "qm-refusals" };
    std::unique_ptr<testsupport::dav_server> dav_;
    std::unique_ptr<testsupport::ftp_server> ftp_;
    std::unique_ptr<testsupport::quillmap_drive_host> host_;
    fs::path site_;
    fs::path drive_;
};

TEST_P(DriveRefusals, AfterRefusedChangesTheDriveShowsWhatTheServerHolds)
{
    const fs::path locked = drive_ / "locked";
    // Seen once, so the drive holds listings of both folders.
    const auto before = tree_of(drive_);
    ASSERT_EQ(before, tree_of(site_)) << "drive:\n" << describe(before) << "server:\n" << describe(tree_of(site_));
    // Made on the server behind the drive's back: the drive, listing the root an hour from now,
    // does not know them yet.
    if (dav_) {
        dav_->write_file("x/taken/inside.txt", "in the way");
        dav_->make_folder("y/clash");
    } else {
        fs::create_directories(site_ / "x" / "taken");
        write_file(site_ / "x" / "taken" / "inside.txt", "in the way");
        fs::create_directories(site_ / "y" / "clash");
    }
    std::map<std::string, std::string> expected = tree_of(site_);

    // Each answers the program as done: the drive learns of the refusal only when it replays it.
    std::error_code ec;
    std::vector<std::string> refused = { "delete /locked/f.txt", "delete /locked/sub", "create /locked/made",
                                         "rename /x/mine -> /x/taken", "upload /y/clash" };
    EXPECT_TRUE(fs::remove(locked / "f.txt", ec)) << ec.message();
    EXPECT_TRUE(fs::remove(locked / "sub", ec)) << ec.message();
    EXPECT_TRUE(fs::create_directory(locked / "made", ec)) << ec.message();
    fs::rename(drive_ / "x" / "mine", drive_ / "x" / "taken", ec);
    EXPECT_FALSE(ec) << ec.message();
    write_file(drive_ / "y" / "clash", "a file where the server has a folder");
    if (ftp_) {
        // A WebDAV server answers these with 500, a failure that may pass; an FTP server with 550.
        fs::rename(locked / "g.txt", drive_ / "g-moved-out.txt", ec);
        EXPECT_FALSE(ec) << ec.message();
        fs::rename(drive_ / "free.txt", locked / "free-moved-in.txt", ec);
        EXPECT_FALSE(ec) << ec.message();
        write_file(locked / "new.txt", "never on the server");
        write_file(locked / "h.txt", "words the server never took");
        refused.insert(refused.end(), { "rename /locked/g.txt -> /g-moved-out.txt",
                                        "rename /free.txt -> /locked/free-moved-in.txt", "upload /locked/new.txt",
                                        "upload /locked/h.txt" });
    }
    // Beside them, changes the server takes.
    EXPECT_TRUE(fs::create_directory(drive_ / "open", ec)) << ec.message();
    write_file(drive_ / "open" / "taken.txt", "taken");
    expected["open"] = "/";
    expected["open/taken.txt"] = "taken";

    // The refusals come back one after another, each at once: all well within half a minute,
    // where each alone would take that long in retries were it taken for a failure that may pass.
    EXPECT_TRUE(testsupport::eventually([&] { return tree_of(site_) == expected; }, 30s))
        << "server:\n" << describe(tree_of(site_)) << "the service's log:\n" << service_log();
    EXPECT_TRUE(testsupport::eventually([&] { return tree_of(drive_) == expected; }, 30s))
        << "drive:\n" << describe(tree_of(drive_)) << "expected:\n" << describe(expected)
        << "the service's log:\n" << service_log();

    const std::string log = service_log();
    for (const std::string& change : refused)
        EXPECT_NE(log.find("Change refused by the server: " + change + ": "), std::string::npos) << change << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Servers, DriveRefusals, testing::Values(backend::apache, backend::vsftpd, backend::proftpd),
                         [](const testing::TestParamInfo<backend>& info) { return std::string(backend_name(info.param)); });

}  // namespace
