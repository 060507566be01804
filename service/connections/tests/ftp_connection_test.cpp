// An FTP drive's connection against a real vsftpd: its login test, its tree listing the server's
// files through the layer, its label and figures, and consecutive connection ids.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "service/connections/ftp_connection.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/ftp_server.hpp"

namespace {

namespace fs = std::filesystem;

struct temp_dir : testsupport::temp_folder {
    temp_dir() : temp_folder("qm-ftpconn") {}
};

struct names final : ilist_callback {
    std::map<std::u16string, std::uint64_t> sizes;
    void reserve(std::int64_t) override {}
    bool on_entry(std::u16string_view name, bool, std::uint64_t size, const char16_t*, std::uint32_t, std::int64_t,
                  std::int64_t, std::int64_t) override {
        sizes[std::u16string(name)] = size;
        return true;
    }
    void set_folder_stamp(std::int64_t) override {}
};

class FtpConnection : public ::testing::Test {
protected:
    void SetUp() override {
        // The drive's cache file goes below the test's own root.
        setenv("QUILLMAP_ROOT", dir.path.c_str(), 1);
        fs::create_directories(dir.path / "site" / "pub");
        std::ofstream(dir.path / "site" / "pub" / "a file.txt") << "12345";
        std::ofstream(dir.path / "site" / "outside") << "x";
        server = std::make_unique<testsupport::ftp_server>(
            testsupport::ftp_server_options{testsupport::ftp_server_kind::vsftpd, dir.path / "site"});
    }
    ftp_params params() const {
        ftp_params p;
        p.server_host = "127.0.0.1";
        p.port = server->port();
        p.user = server->account().name;
        p.password = server->account().password;
        p.path = "/pub";
        p.code_page = 65001;
        p.passive = 1;
        p.site_text = u"site";
        return p;
    }
    temp_dir dir;
    std::unique_ptr<testsupport::ftp_server> server;
};

TEST_F(FtpConnection, LogsInAndShowsTheSitesFolder) {
    ftp_connection c(nullptr, params());
    EXPECT_EQ(c.verify_login(), 0) << server->log();
    EXPECT_EQ(c.get_space_info().volume_label, u"Corvessa");
    EXPECT_EQ(c.get_site_text(), u"site");
    ASSERT_NE(dynamic_cast<ftp::drive_settings*>(c.get_drive_settings()), nullptr);
    names listed;
    ASSERT_TRUE(c.get_geometry()->list(c.get_geometry()->root(), &listed));
    EXPECT_EQ(listed.sizes, (std::map<std::u16string, std::uint64_t>{{u"a file.txt", 5}}));
    c.set_mount_info(u"Q:", 7, 3);
    EXPECT_EQ(c.get_mount_point(), u"Q:");
    EXPECT_EQ(c.get_drive_index(), 7u);
    EXPECT_EQ(c.get_owner_client_id(), 3);
}

TEST_F(FtpConnection, RefusedLoginAndConsecutiveIds) {
    ftp_params wrong = params();
    wrong.password += "x";
    ftp_connection a(nullptr, wrong);
    EXPECT_EQ(a.verify_login(), -3);
    ftp_connection b(nullptr, params());
    EXPECT_EQ(b.connection_id(), a.connection_id() + 1);
    // The cache files are numbered by the ids.
    EXPECT_NE(a.get_geometry(), nullptr);
}

}  // namespace
