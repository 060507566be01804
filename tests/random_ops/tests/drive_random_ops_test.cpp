// The random-operation checker against a Quillmap WebDAV drive: the real service, driver and client
// library over Apache mod_dav. Every answer of the drive is compared with a local reference folder;
// after the unmount, the files Apache keeps are compared with the reference. The same over vsftpd,
// proftpd and pure-ftpd, with the drive listing a folder again at every readdir.
// QM_RANDOM_OPS sets the number of operations (default 2,000), QM_RANDOM_OPS_SEED the seed,
// QM_RANDOM_OPS_OUTDATE_MS the listing lifetime; 10,000-operation runs by hand (seeds 1, 2, 7, 8)
// showed no difference. The FTP drive tests run QM_RANDOM_OPS_FTP operations each (default 600: an
// FTP drive is slower per operation); 10,000-operation runs by hand on each server (several seeds,
// listings kept 0 ms and 10 s) showed no difference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "api/qmapi.h"
#include "platform/registry.hpp"
#include "service/ground/settings.hpp"
#include "tests/drive/quillmap_drive.hpp"
#include "tests/random_ops/checker.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/dav_server.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/param_name.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::dav_server;

std::uint64_t from_env(const char* name, std::uint64_t fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::stoull(v) : fallback;
}

random_ops::check_options drive_options(const char* count_variable, std::uint64_t count)
{
    random_ops::check_options options;
    options.seed = from_env("QM_RANDOM_OPS_SEED", 20261212);
    options.operations = from_env(count_variable, count);
    return options;
}

// QM_RANDOM_OPS_OUTDATE_MS: how long the drive keeps a folder listing (the service's
// FolderContentsOutdateTime). 0 lists again at every readdir, so listings meet queued changes far
// more often. Unset: fallback, where -1 keeps the service's own setting (10 s).
void apply_outdate_setting(testsupport::quillmap_drive_host& host, std::int64_t fallback)
{
    const char* v = std::getenv("QM_RANDOM_OPS_OUTDATE_MS");
    const std::int64_t ms = v && *v ? std::stoll(v) : fallback;
    if (ms < 0) return;
    auto key = platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key);
    ASSERT_TRUE(key);
    key->set_dword("FolderContentsOutdateTime", static_cast<std::uint32_t>(ms));
    // The service reads its settings when it starts.
    host.stop_service();
    ASSERT_EQ(host.start_service(), ResultOk);
}

TEST(DriveRandomOps, WebDavDriveAgreesWithALocalFolderAndTheServerKeepsTheSame)
{
    if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty()) GTEST_SKIP() << missing;
    if (!dav_server::installed(dav_server::kind::apache)) GTEST_SKIP() << "Apache with mod_dav is not installed";

    dav_server server(dav_server::kind::apache);
    server.make_folder("site");
    testsupport::quillmap_drive_host host;
    apply_outdate_setting(host, -1);
    ASSERT_FALSE(HasFatalFailure());
    const fs::path drive = host.root() / "mnt/dav";
    const fs::path reference = host.root() / "reference";
    fs::create_directories(reference);
    ASSERT_EQ(host.mount_dav(drive, server, "/site/"), ResultOk);
    ASSERT_TRUE(testsupport::is_mount_point(drive));

    auto options = drive_options("QM_RANDOM_OPS", 2000);
    options.server_side = [&] {
        // The unmount hands every queued change to the server before the drive goes.
        EXPECT_EQ(host.unmount(drive), ResultOk);
        EXPECT_FALSE(testsupport::is_mount_point(drive));
        return server.root() / "site";
    };
    random_ops::posix_folder target(drive);
    auto report = random_ops::run_check(target, drive, reference, options);
    EXPECT_TRUE(report.passed()) << "seed " << options.seed << ": " << report.summary()
                                 << "\nApache's error log:\n" << server.error_log();
    EXPECT_EQ(report.operations_run, options.operations);
    std::printf("seed %llu: %s\n", static_cast<unsigned long long>(options.seed), report.summary().c_str());
}

class FtpDriveRandomOps : public testing::TestWithParam<testsupport::ftp_server_kind> {};

TEST_P(FtpDriveRandomOps, AgreesWithALocalFolderAndTheServerKeepsTheSame)
{
    if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty()) GTEST_SKIP() << missing;
    const char* const server_name = testsupport::ftp_server_name(GetParam());
    testsupport::temp_folder folder("qm-rops-ftp");
    fs::create_directories(folder.path / "site");
    const fs::path base = folder.path;
    {
        testsupport::ftp_server server(testsupport::ftp_server_options { GetParam(), base / "site" });
        testsupport::quillmap_drive_host host;
        const fs::path drive = host.root() / "mnt/ftp";
        const fs::path reference = host.root() / "reference";
        fs::create_directories(reference);
        // Every readdir lists the server again: uploads and moves still on their way meet fresh
        // listings all the time (the FTP drive tests run the default lifetime).
        apply_outdate_setting(host, 0);
        ASSERT_FALSE(HasFatalFailure());
        testsupport::ftp_site site { server.url("/"), server.account().name, server.account().password };
        ASSERT_EQ(host.mount_ftp(drive, site), ResultOk);

        auto options = drive_options("QM_RANDOM_OPS_FTP", 600);
        options.server_side = [&] {
            EXPECT_EQ(host.unmount(drive), ResultOk);
            return server.root();
        };
        random_ops::posix_folder target(drive);
        auto report = random_ops::run_check(target, drive, reference, options);
        EXPECT_TRUE(report.passed()) << server_name << ", seed " << options.seed << ": " << report.summary() << "\n"
                                     << server_name << "'s log:\n"
                                     << server.log().substr(server.log().size() > 4000 ? server.log().size() - 4000 : 0);
        if (!report.passed()) {
            std::ifstream log(host.root() / "var/log/qmsvc.log");
            std::stringstream text;
            text << log.rdbuf();
            const std::string t = text.str();
            ADD_FAILURE() << "the service's log:\n" << t.substr(t.size() > 4000 ? t.size() - 4000 : 0);
        }
        std::printf("%s, seed %llu: %s\n", server_name, static_cast<unsigned long long>(options.seed),
                    report.summary().c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpDriveRandomOps,
                         testing::Values(testsupport::ftp_server_kind::vsftpd, testsupport::ftp_server_kind::proftpd,
                                         testsupport::ftp_server_kind::pure_ftpd),
                         [](const testing::TestParamInfo<testsupport::ftp_server_kind>& info) {
                             return testsupport::param_name(testsupport::ftp_server_name(info.param));
                         });

}  // namespace
