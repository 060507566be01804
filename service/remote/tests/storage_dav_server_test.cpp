// The hosted storage client's WebDAV toolkit against a real Apache mod_dav serving "/dav" with the
// service's Basic credentials (the password's digest), and its ranged transfers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "service/remote/storage_auth.hpp"
#include "service/remote/storage_dav.hpp"
#include "service/remote/storage_errors.hpp"
#include "service/remote/storage_session.hpp"
#include "service/remote/storage_transfer.hpp"
#include "tests/support/dav_server.hpp"
#include "dav_test_data.hpp"

using testsupport::dav_server;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char user[] = "docs@acct";
constexpr char password[] = "pass word";

// Reads the whole local file as bytes into one string.
std::string read_local(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class StorageDavOnApache : public ::testing::Test {
protected:
    // One server serves the whole suite. When that server kind is not installed, server_ stays
    // null and every test skips in SetUp.
    static void SetUpTestSuite() {
        if (!dav_server::installed(dav_server::kind::apache)) return;
        dav_server::options opts;
        opts.user = user;
        // The server gets the password's MD5 hex digest, which is what the client sends as its
        // Basic credential.
        opts.password = storage::md5_hex(password);
        server_ = new dav_server(dav_server::kind::apache, opts);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << "Apache with mod_dav is not installed";
        // Each test gets its own numbered folder below "/dav", so tests share the server without
        // seeing each other's files. hand_over is called after every direct change to the server's
        // files, here and in the tests.
        folder_ = "/dav/t" + std::to_string(++serial_);
        server_->make_folder("/dav");
        server_->make_folder(folder_);
        server_->hand_over();
        // mkdtemp replaces the X's in place and creates the directory. local_ keeps its path so
        // TearDown can remove it.
        char tmpl[] = "/tmp/qm-storage-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        local_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(local_, ec);
    }
    storage_session_ptr session(const std::string& pw = password) {
        return storage_session_create(server_->url("/"), "", user, pw, "", 0);
    }
    // The test's folder below "/dav", as the toolkit names it.
    std::string remote(const std::string& rel) const { return folder_.substr(4) + rel; }

    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
    static inline dav_server* server_ = nullptr;
    // Counts tests across the suite, so folder names t1, t2 and so on never repeat within a run.
    static inline int serial_ = 0;
    std::string folder_;
    fs::path local_;
};

TEST_F(StorageDavOnApache, ListsMakesAndDeletesUnderDav) {
    auto s = session();
    ASSERT_TRUE(s);
    ASSERT_TRUE(storage_dav_make_folder(*s, remote("/new folder"))) << s->error_text;
    EXPECT_TRUE(fs::is_directory(server_->disk_path(folder_ + "/new folder")));
    server_->write_file(folder_ + "/new folder/a.txt", "0123456789");
    server_->make_folder(folder_ + "/new folder/sub");
    server_->write_file(folder_ + "/new folder/sub/b.txt", "bee");
    server_->hand_over();

    std::size_t count = 0;
    // Depth 1 lists the folder's direct children. The records stay with the session, so this
    // pointer is not freed here.
    const auto* records = storage_dav_list(*s, remote("/new folder"), 1, count);
    ASSERT_NE(records, nullptr) << s->error_text;
    ASSERT_EQ(count, 2u) << "the listed folder itself is no record";
    std::set<std::string> names;
    for (const auto& r : *records) {
        names.insert(r.name);
        if (r.name == "a.txt") {
            EXPECT_FALSE(r.folder);
            EXPECT_EQ(r.size, 10u);
            EXPECT_GT(r.modified, 0);
        } else {
            EXPECT_TRUE(r.folder) << r.name;
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "sub"}));
    // Depth 0 covers only the folder itself, which is no record, so a list is still returned but
    // with a count of zero.
    ASSERT_NE(storage_dav_list(*s, remote("/new folder"), 0, count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(s->listings.size(), 2u) << "lists stay with the session until given back";

    ASSERT_TRUE(storage_dav_delete(*s, remote("/new folder/sub"))) << s->error_text;
    EXPECT_FALSE(fs::exists(server_->disk_path(folder_ + "/new folder/sub")));
    // A second delete fails because the folder is gone. The server's 404 shows up as
    // request_refused, with the status in the text.
    EXPECT_FALSE(storage_dav_delete(*s, remote("/new folder/sub")));
    EXPECT_EQ(s->last_error, storage::request_refused);
    EXPECT_NE(s->error_text.find("404"), std::string::npos) << s->error_text;

    // The service's credentials are the password's digest: the plain password is refused.
    auto wrong = session("not the password");
    EXPECT_FALSE(storage_dav_make_folder(*wrong, remote("/other")));
    EXPECT_EQ(wrong->last_error, storage::request_refused);
    EXPECT_NE(wrong->error_text.find("401"), std::string::npos) << wrong->error_text;
}

TEST_F(StorageDavOnApache, RangedTransfersMoveExactlyTheirRange) {
    const std::string data = pattern(300000);
    const fs::path source = local_ / "source.bin";
    std::ofstream(source, std::ios::binary) << data;
    auto s = session();
    ASSERT_TRUE(s);

    // The fields are the upload flag, remote name, local file, offset, length and the file's total
    // size. A whole upload is offset 0 with a length equal to the total.
    storage::transfer_request up{true, remote("/up.bin"), source, 0, data.size(), data.size()};
    ASSERT_TRUE(storage_start_transfer(*s, up));
    ASSERT_TRUE(storage_wait_transfer(*s, 30s));
    EXPECT_EQ(s->last_error, 0u) << s->error_text;
    EXPECT_EQ(server_->read_file(folder_ + "/up.bin"), data);

    // A part of a file goes up in place, the same bytes of the local file to the same offset.
    std::string changed = data;
    std::fill(changed.begin() + 100000, changed.begin() + 101000, 'C');
    std::ofstream(source, std::ios::binary) << changed;
    // Only bytes 100000 to 100999 are sent. The server's copy must then equal changed, which shows
    // the other bytes stayed as first uploaded.
    storage::transfer_request part{true, remote("/up.bin"), source, 100000, 1000, data.size()};
    ASSERT_TRUE(storage_start_transfer(*s, part));
    ASSERT_TRUE(storage_wait_transfer(*s, 30s));
    EXPECT_EQ(s->last_error, 0u) << s->error_text;
    EXPECT_TRUE(server_->read_file(folder_ + "/up.bin") == changed) << "only the range changed";

    // A download writes its range at its place in the local file.
    const fs::path target = local_ / "down.bin";
    // Downloading 5000 bytes from offset 1000 writes them at offset 1000 of a new file. The file
    // grows to 6000 bytes, and its first 1000 read back as zeros.
    storage::transfer_request down{false, remote("/up.bin"), target, 1000, 5000, 0};
    ASSERT_TRUE(storage_start_transfer(*s, down));
    ASSERT_TRUE(storage_wait_transfer(*s, 30s));
    EXPECT_EQ(s->last_error, 0u) << s->error_text;
    const std::string got = read_local(target);
    ASSERT_EQ(got.size(), 6000u);
    EXPECT_EQ(got.substr(1000), data.substr(1000, 5000));
    EXPECT_EQ(got.substr(0, 1000), std::string(1000, '\0'));

    struct failure_case {
        const char* what;
        storage::transfer_request request;
        bool starts;
        std::uint32_t error;
        int attempts;  // only time-outs are tried again
    };
    // A missing server file is tried once and refused, and a missing local file fails with no
    // attempt made. An empty range, or one ending past the total (10 + 10 > 15), is refused before
    // starting.
    const failure_case cases[] = {
        {"missing on the server", {false, remote("/missing.bin"), target, 0, 10, 0}, true, storage::request_refused, 1},
        {"missing locally", {true, remote("/x.bin"), local_ / "none", 0, 10, 10}, true, storage::local_file_failed, 0},
        {"empty range", {false, remote("/up.bin"), target, 0, 0, 0}, false, storage::argument_too_long, 0},
        {"past the upload's total", {true, remote("/x.bin"), source, 10, 10, 15}, false, storage::argument_too_long, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one session, so last_error is checked after each case in turn.
        ASSERT_EQ(storage_start_transfer(*s, c.request), c.starts);
        if (c.starts) {
            ASSERT_TRUE(storage_wait_transfer(*s, 30s));
            EXPECT_EQ(s->transfer->attempts(), c.attempts);
        }
        EXPECT_EQ(s->last_error, c.error) << s->error_text;
    }
}

}  // namespace

