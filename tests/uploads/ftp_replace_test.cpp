// Files replaced on FTP drives (real service, driver and client library; vsftpd, proftpd (also
// one that renames over no file) and pure-ftpd behind a slow line): the server's file under its own name always holds the old bytes or
// the new ones, never a part, and no temporary file stays behind, whether the upload completes or
// an unmount cuts it. An unmount answers once its outcome is known, sends nothing of the drive
// after its answer, and says "still in use" only while a program holds a file open.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/qmapi.h"
#include "tests/drive/quillmap_drive.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/ftp_command_tap.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/param_name.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/slow_line.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ftp_server_kind;
using testsupport::random_bytes;

bool write_all(const fs::path& p, const std::string& data)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
    out.close();
    return static_cast<bool>(out);
}

// What the server's folder holds: name -> size.
std::map<std::string, std::uintmax_t> folder_state(const fs::path& folder)
{
    std::map<std::string, std::uintmax_t> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names[it->path().filename().string()] = it->is_regular_file() ? it->file_size() : 0;
    return names;
}

std::optional<std::string> temp_file_in(const fs::path& folder)
{
    for (const auto& [name, size] : folder_state(folder))
        if (name.starts_with(".qm-upload-"))
            return name;
    return std::nullopt;
}

// A server and whether it stores or renames over an existing file (proftpd's AllowOverwrite); one
// that does not has the file deleted just before the rename.
struct site_kind {
    ftp_server_kind kind;
    bool overwrite;
};

class FtpReplace : public testing::TestWithParam<site_kind> {
protected:
    static constexpr std::uint32_t unmount_wait_ms = 3000;

    void SetUp() override
    {
        if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty())
            GTEST_SKIP() << missing;
        dir_ = std::make_unique<testsupport::temp_folder>("qm-ftpreplace");
        site_ = dir_->path / "site";
        fs::create_directories(site_);
        testsupport::ftp_server_options options{GetParam().kind, site_};
        options.overwrite = GetParam().overwrite;
        server_ = std::make_unique<testsupport::ftp_server>(options);
        tap_ = std::make_unique<testsupport::ftp_command_tap>(server_->port());
        line_ = std::make_unique<testsupport::slow_line>(tap_->port(), 500'000, true);
        if (line_->port() == 0)
            GTEST_SKIP() << line_->why();
        host_ = std::make_unique<testsupport::quillmap_drive_host>();
        ASSERT_EQ(host_->restart_with({{"UnmountWaitLimit", unmount_wait_ms}}), ResultOk);
        drive_ = host_->root() / "mnt/ftp";
        local_ = host_->root() / "local";
        fs::create_directories(local_);
    }

    void TearDown() override
    {
        host_.reset();
        line_.reset();
        tap_.reset();
        server_.reset();
        dir_.reset();
    }

    // A file of the site that the site's account may replace, there before the drive lists it.
    void put_on_server(const std::string& name, const std::string& data)
    {
        ASSERT_TRUE(write_all(site_ / name, data));
        const auto& account = server_->account();
        ASSERT_EQ(::chown((site_ / name).c_str(), account.uid, account.gid), 0);
    }

    void mount()
    {
        testsupport::ftp_site s;
        s.url = "ftp://127.0.0.1:" + std::to_string(line_->port()) + "/";
        s.user = server_->account().name;
        s.password = server_->account().password;
        ASSERT_EQ(host_->mount_ftp(drive_, s), ResultOk);
        ASSERT_TRUE(fs::exists(drive_ / "old.bin"));
    }

    std::string service_log() const { return testsupport::read_file(host_->root() / "var/log/qmsvc.log"); }

    std::map<std::string, std::string> recovered() const
    {
        std::map<std::string, std::string> kept;
        const fs::path owner = host_->root() / "var/lib/quillmap/recovered/0";
        std::error_code ec;
        for (fs::recursive_directory_iterator it(owner, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file())
                kept[it->path().filename().string()] = testsupport::read_file(it->path());
        return kept;
    }

    std::unique_ptr<testsupport::temp_folder> dir_;
    std::unique_ptr<testsupport::ftp_server> server_;
    std::unique_ptr<testsupport::ftp_command_tap> tap_;
    std::unique_ptr<testsupport::slow_line> line_;
    std::unique_ptr<testsupport::quillmap_drive_host> host_;
    fs::path site_;
    fs::path drive_;
    fs::path local_;
};

// A replacement that completes: the file goes from its old bytes to its new ones under its name, and
// no temporary file stays.
TEST_P(FtpReplace, AReplacedFileIsOldOrNewAndNoTemporaryFileStays)
{
    const std::string old = random_bytes(300'000, 61);
    const std::string fresh = random_bytes(700'000, 62);
    put_on_server("old.bin", old);
    // Another drive's upload under way: not a file of the folder.
    put_on_server(".qm-upload-0123456789abcdef", "part");
    mount();
    for (const auto& e : fs::directory_iterator(drive_))
        EXPECT_NE(e.path().filename().string(), ".qm-upload-0123456789abcdef") << "the drive lists an upload under way";
    fs::remove(site_ / ".qm-upload-0123456789abcdef");
    ASSERT_TRUE(write_all(local_ / "fresh.bin", fresh));
    ASSERT_EQ(std::system(("cp " + (local_ / "fresh.bin").string() + " " + (drive_ / "old.bin").string()).c_str()), 0);
    bool temp_seen = false;
    std::string now;
    // Bounded by the line: the upload takes under two seconds.
    for (int i = 0; i < 3000 && (now = testsupport::read_file(site_ / "old.bin")) != fresh; ++i) {
        // Where the server renames over no file, the name is briefly absent between the two.
        const bool absent_for_the_rename = !GetParam().overwrite && !fs::exists(site_ / "old.bin");
        ASSERT_TRUE(now == old || absent_for_the_rename) << "the server's file holds a part (" << now.size() << " bytes)";
        temp_seen = temp_seen || temp_file_in(site_).has_value();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(now == fresh) << "the new bytes did not arrive\n" << tap_->transcript();
    EXPECT_EQ(tap_->count("DELE"), GetParam().overwrite ? 0 : 1) << "the old file went before the rename\n"
                                                                 << tap_->transcript();
    EXPECT_TRUE(temp_seen) << "the upload went straight to the file's name";
    EXPECT_EQ(host_->unmount(drive_), ResultOk);
    EXPECT_FALSE(temp_file_in(site_)) << "a temporary file stayed";
    EXPECT_TRUE(testsupport::read_file(site_ / "old.bin") == fresh);
}

// An unmount cuts a replacement under way: it answers within its wait limit and a few seconds, the
// server keeps the old file whole and no temporary file, nothing reaches the server after the
// answer, and the new bytes are kept in the recovery folder. No program holds a file: the drive is
// not "still in use".
TEST_P(FtpReplace, AnUnmountThatCutsAReplacementKeepsTheOldFileAndSendsNothingAfter)
{
    const std::string old = random_bytes(2u << 20, 63);
    const std::string fresh = random_bytes(8u << 20, 64);
    put_on_server("old.bin", old);
    mount();
    ASSERT_TRUE(write_all(local_ / "fresh.bin", fresh));
    ASSERT_EQ(std::system(("cp " + (local_ / "fresh.bin").string() + " " + (drive_ / "old.bin").string()).c_str()), 0);
    // Under way: the temporary file grows while the old one stays.
    bool growing = false;
    for (int i = 0; i < 3000 && !growing; ++i) {
        if (auto temp = temp_file_in(site_)) {
            std::error_code ec;
            growing = fs::file_size(site_ / *temp, ec) > 0 && !ec;
        }
        ASSERT_TRUE(testsupport::read_file(site_ / "old.bin") == old) << "the server's file changed before the upload ended";
        if (!growing)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(growing) << "no upload began";
    const auto asked = std::chrono::steady_clock::now();
    const int result = host_->unmount(drive_);
    const auto took = std::chrono::steady_clock::now() - asked;
    const auto answered = folder_state(site_);
    EXPECT_EQ(result, ResultFailed) << "the cut change was not reported";
    // A deadline, not a speed: the answer comes once the wait limit has cut the upload.
    EXPECT_LT(took, std::chrono::milliseconds(unmount_wait_ms) + 10s);
    EXPECT_TRUE(testsupport::read_file(site_ / "old.bin") == old) << "the server's file is not the old one";
    EXPECT_FALSE(temp_file_in(site_)) << "the cut upload's temporary file stayed";
    // Nothing of the drive goes to the server after the answer.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(folder_state(site_), answered) << "the server's folder changed after the unmount answered";
    EXPECT_TRUE(testsupport::read_file(site_ / "old.bin") == old);
    const auto kept = recovered();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept.begin()->second == fresh) << "the recovery folder does not hold the new bytes";
    EXPECT_EQ(service_log().find("still in use"), std::string::npos) << "nothing held a file of the drive";
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpReplace,
                         testing::Values(site_kind{ftp_server_kind::vsftpd, true}, site_kind{ftp_server_kind::proftpd, true},
                                         site_kind{ftp_server_kind::pure_ftpd, true},
                                         site_kind{ftp_server_kind::proftpd, false}),
                         [](const testing::TestParamInfo<site_kind>& info) {
                             return testsupport::param_name(testsupport::ftp_server_name(info.param.kind)) +
                                    (info.param.overwrite ? "" : "_without_overwrite");
                         });

} // namespace
