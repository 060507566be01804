// An FTP drive's connection against a real vsftpd: its login test, its tree listing the server's
// files through the layer, its label and figures, and consecutive connection ids.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "service/connections/ftp_connection.hpp"
#include "service/remote/transfer_observer.hpp"
#include "service/remote/transfer_op.hpp"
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

// The server reads the drive starts, each as where it begins and how far it reaches.
struct server_reads final : itransfer_statistics {
    std::mutex lock;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    server_reads() { install_transfer_statistics(this); }
    ~server_reads() override { install_transfer_statistics(nullptr); }
    void on_transfer_begin(transfer_op& op, common_connection&) override {
        if (op.kind != op_read) return;
        std::lock_guard g(lock);
        ranges.emplace_back(op.offset, op.offset + op.length);
    }
    void on_transfer_end(transfer_op&, common_connection&) override {}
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

// A file read from its start to its end, piece after piece, comes in one server read that runs on
// ahead of the reader: the read-ahead stream, not a request per missing range.
TEST_F(FtpConnection, ASequentialReadIsOneStreamAheadOfTheReader) {
    std::string data(3u << 20, '\0');
    std::mt19937 rng(5);
    for (char& ch : data) ch = static_cast<char>(rng());
    std::ofstream(dir.path / "site" / "pub" / "big.bin", std::ios::binary) << data;
    ::chown((dir.path / "site" / "pub" / "big.bin").c_str(), server->account().uid, server->account().gid);
    ftp_connection c(nullptr, params());
    filesys::geometry& geo = *c.get_geometry();
    const filesys::open_request request;  // opens an existing file
    filesys::open_reply reply;
    filesys::entry* e = geo.open(nullptr, u"\\big.bin", request, reply);
    ASSERT_NE(e, nullptr);
    filesys::file* f = e->as_file();
    ASSERT_NE(f, nullptr);
    server_reads reads;
    std::string back(data.size(), '\0');
    constexpr std::uint32_t piece = 128u << 10;
    for (std::uint64_t at = 0; at < data.size(); at += piece)
        ASSERT_EQ(geo.read(f, at, piece, back.data() + at), piece) << at;
    EXPECT_TRUE(back == data);
    geo.cleanup(e, false, true);
    geo.close(e);
    std::lock_guard g(reads.lock);
    EXPECT_EQ(reads.ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, data.size()}}));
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
