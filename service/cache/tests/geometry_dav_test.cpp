// The tree over the WebDAV layer against a real Apache mod_dav on 127.0.0.1: what the drive does
// must be on the server's disk, byte for byte.
#include "service/cache/geometry.hpp"
#include "service/cache/tests/fake_connection.hpp"
#include "service/cache/tests/names_collector.hpp"
#include "tests/support/tcp_relay.hpp"
#include "service/remote/dav_network_layer.hpp"
#include "service/remote/dav_path_resolver.hpp"
#include "service/remote/dav_session_pool.hpp"
#include "tests/support/dav_server.hpp"
#include "tests/support/random_bytes.hpp"

#include "platform/tick.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace filesys::testing {
namespace {

using testsupport::dav_server;
using testsupport::tcp_relay;
using namespace std::chrono_literals;


// Fixture that runs each test in its own folder on one Apache server shared by the whole suite.
// The drive reaches that server through a TCP relay the test can hold or cut. Each test's cache
// lives in a temporary folder that TearDown removes.
class dav_tree : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The server is made only when Apache is installed. Otherwise server_ stays null and SetUp
        // skips every test.
        if (dav_server::installed(dav_server::kind::apache))
            server_ = new dav_server(dav_server::kind::apache);
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        if (server_ == nullptr)
            GTEST_SKIP() << "Apache with mod_dav is not installed";
        // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of tmpl;
        // a null result fails the test before anything else is built.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qm-davtree-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        temp_ = tmpl;
        // serial_ counts tests across the suite, so the first test works in folder t1, the next in
        // t2, and so on, and each gets its own cache_number too.
        folder_ = "t" + std::to_string(++serial_);
        server_->make_folder(folder_);
        server_->hand_over();
        // The relay listens on its own port and forwards to the server's; the pool below is
        // pointed at the relay, never at the server directly.
        relay_ = std::make_unique<tcp_relay>(server_->port());
        pool_.configure("127.0.0.1", relay_->port(), "", 0, server_->user(), server_->password());
        resolver_.set_root("/" + folder_);
        resolver_.set_code_page(65001);
        conn_.resolver_in_use = &resolver_;
        geometry_config c;
        c.cache_folder = temp_ + "/cache";
        c.cache_number = serial_;
        c.initial_cache_size = 64;
        // These retries must outlast the 600 ms outage in UploadSurvivesTheServerGoingAwayMidBody.
        // A refused PUT is then tried again, and nothing is logged as "could not be replayed".
        c.replay_retries.attempts = 12;
        c.replay_retries.first_delay = 100ms;
        c.replay_retries.max_delay = 1000ms;
        // The lock lets the upload test read logs_ under the same mutex while lines may still be
        // appended.
        c.log = [this](const std::string& line) {
            std::lock_guard g(log_lock_);
            logs_.push_back(line);
        };
        geo_ = std::make_unique<geometry>(&conn_, &conn_, &layer_, c);
    }

    void TearDown() override
    {
        // geo_ is null when SetUp skipped or failed before building it, and then no tree checks
        // run.
        if (geo_) {
            // Queued changes are drained first, so the checks below see the tree at rest. A root
            // pin count of zero means every handle the test opened was closed.
            drain();
            EXPECT_TRUE(geo_->check_invariants().empty());
            EXPECT_EQ(geo_->root()->pins.load(), 0);
            geo_.reset();
        }
        // The pool's sessions are closed before the relay they connect through is destroyed.
        pool_.close_all();
        relay_.reset();
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(temp_, ec);
    }

    // Polls every 5 ms until nothing is queued or the limit passes. Because ASSERT_EQ returns only
    // from drain, a test that calls it keeps running after a failure.
    void drain(std::chrono::seconds limit = std::chrono::seconds(30))
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (geo_->queued_changes() > 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(geo_->queued_changes(), 0u);
    }

    // Per the dispositions used in these tests, 2 opens an existing name, 3 opens or creates, and
    // 1 creates; options 0x02 makes a folder.
    entry* open(const std::u16string& path, uint32_t disposition = 2, uint32_t options = 0, uint32_t access = 0)
    {
        open_request r;
        r.disposition = disposition;
        r.options = options;
        r.access = access;
        open_reply reply;
        return geo_->open(nullptr, path, r, reply);
    }

    // Tests pass write_side true for handles that wrote. Only after such a cleanup does drain
    // bring the data onto the server's disk.
    void close_handle(entry* e, bool write_side)
    {
        geo_->cleanup(e, write_side, true);
        geo_->close(e);
    }

    // Writes in 64 KiB pieces and stops at the first short write. For example, 300000 bytes go as
    // four 65536-byte writes and one of 37856.
    bool write_all(file* f, const std::string& data)
    {
        for (std::size_t off = 0; off < data.size(); off += 65536) {
            uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(65536, data.size() - off));
            if (geo_->write(f, static_cast<int64_t>(off), n, data.data() + off) != n)
                return false;
        }
        return true;
    }

    // Sorted so comparisons do not depend on the order the listing returned names in.
    std::vector<std::string> names()
    {
        names_collector cb;
        EXPECT_TRUE(geo_->list(geo_->root(), &cb));
        std::sort(cb.names.begin(), cb.names.end());
        return cb.names;
    }

    // Puts data on the server's disk as name and opens it on the drive.
    file* put_and_open(const std::string& name, const std::string& data)
    {
        server_->write_file(folder_ + "/" + name, data);
        server_->hand_over();
        // Each char is widened to a char16_t on its own, which suits only ASCII names.
        entry* e = open(u"\\" + std::u16string(name.begin(), name.end()));
        return e != nullptr ? e->as_file() : nullptr;
    }

    std::string on_disk(const std::string& rel) { return server_->read_file(folder_ + "/" + rel); }
    bool exists_on_disk(const std::string& rel) { return std::filesystem::exists(server_->disk_path(folder_ + "/" + rel)); }

    static inline dav_server* server_ = nullptr;
    static inline unsigned serial_ = 0;
    // Listings outdate by this clock, not by wall time; tests advance it to make the tree look at
    // the server again.
    platform::scoped_fake_tick tick_{5000};
    std::string temp_;
    std::string folder_;
    std::unique_ptr<tcp_relay> relay_;
    dav_session_pool pool_;
    path_resolver resolver_;
    network_layer layer_{resolver_, pool_};
    fake_connection conn_;
    std::unique_ptr<geometry> geo_;
    std::mutex log_lock_;
    std::vector<std::string> logs_;
};

TEST_F(dav_tree, WrittenFileIsOnTheServerDiskAfterClose)
{
    std::string data = testsupport::random_bytes(300000, 1);
    file* f = open(u"\\doc.bin", 3)->as_file();
    ASSERT_TRUE(write_all(f, data));
    close_handle(f, true);
    drain();
    EXPECT_EQ(on_disk("doc.bin"), data);
    // And it reads back from the server through a fresh tree.
    geo_.reset();
    geometry_config c;
    c.cache_folder = temp_ + "/cache2";
    geo_ = std::make_unique<geometry>(&conn_, &conn_, &layer_, c);
    file* g = open(u"\\doc.bin")->as_file();
    ASSERT_NE(g, nullptr);
    std::string back(data.size(), '\0');
    EXPECT_EQ(geo_->read(g, 0, static_cast<uint32_t>(back.size()), back.data()), data.size());
    EXPECT_EQ(back, data);
    close_handle(g, false);
}

TEST_F(dav_tree, RenameOverDeleteMakeFolderList)
{
    server_->write_file(folder_ + "/target.txt", "old contents");
    server_->write_file(folder_ + "/gone.txt", "to delete");
    server_->hand_over();
    EXPECT_EQ(names(), (std::vector<std::string>{"gone.txt", "target.txt"}));

    file* t = open(u"\\tmp.txt", 3)->as_file();
    ASSERT_TRUE(write_all(t, "the new version"));
    close_handle(t, true);
    entry* e = open(u"\\tmp.txt");
    uint8_t exists = 0, replaced = 0;
    // The target already exists on the server, so the rename goes over it and reports replaced as
    // 1.
    ASSERT_TRUE(geo_->rename(e, u"target.txt", nullptr, &exists, true, &replaced));
    EXPECT_EQ(replaced, 1);
    close_handle(e, false);

    entry* d = open(u"\\made", 1, 0x02);
    ASSERT_NE(d, nullptr);
    close_handle(d, false);
    entry* g = open(u"\\gone.txt");
    ASSERT_TRUE(geo_->del(g));
    close_handle(g, false);
    drain();

    EXPECT_EQ(on_disk("target.txt"), "the new version");
    EXPECT_FALSE(exists_on_disk("tmp.txt"));
    EXPECT_FALSE(exists_on_disk("gone.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(server_->disk_path(folder_ + "/made")));
    // Moving the clock on makes the names below come from a new listing of the server rather than
    // from the tree's earlier look.
    tick_.advance(10000);
    EXPECT_EQ(names(), (std::vector<std::string>{"made", "target.txt"}));
    file* r = open(u"\\target.txt")->as_file();
    ASSERT_NE(r, nullptr);
    std::string back(15, '\0');
    EXPECT_EQ(geo_->read(r, 0, 15, back.data()), 15u);
    EXPECT_EQ(back, "the new version");
    close_handle(r, false);
}

TEST_F(dav_tree, UploadSurvivesTheServerGoingAwayMidBody)
{
    // 4 MiB of data. The relay holds the upload after 1 MiB, so the PUT is cut mid-body rather
    // than before it starts.
    std::string data = testsupport::random_bytes(4 << 20, 2);
    file* f = open(u"\\big.bin", 3)->as_file();
    ASSERT_TRUE(write_all(f, data));
    relay_->hold_after(1 << 20);
    close_handle(f, true);
    ASSERT_TRUE(relay_->wait_held(20s)) << "the upload never started";
    relay_->stop(); // connections reset, port closed: the PUT fails and the retries are refused
    std::this_thread::sleep_for(600ms);
    relay_->start();
    drain(60s);
    EXPECT_EQ(on_disk("big.bin"), data) << "bytes lost or changed across the outage";
    // The cut PUT reached the server and was answered as broken; a later one stored the file.
    EXPECT_GE(server_->count_requests("PUT", "big.bin"), 2u);
    std::lock_guard g(log_lock_);
    // No change may have been given up on during the outage.
    for (const auto& l : logs_)
        EXPECT_EQ(l.find("could not be replayed"), std::string::npos) << l;
}

// Without the read-ahead engine a read that misses several blocks costs one ranged GET per run
// of neighbouring blocks, and the bytes are the server's.
TEST_F(dav_tree, AReadMissingSeveralBlocksIsOneRangedGetPerRun)
{
    constexpr uint32_t block = 65536;
    const std::string data = testsupport::random_bytes(5 * block + 777, 4);
    // The file is 5 * 65536 + 777 = 328457 bytes, so block 5 holds only 777 bytes.
    file* f = put_and_open("runs.bin", data);
    ASSERT_NE(f, nullptr);
    std::string got(100, '\0');
    // Fetches block 2 alone. The full read that follows then misses two runs of neighbouring
    // blocks.
    ASSERT_EQ(geo_->read(f, 2 * block, 100, got.data()), 100u);
    const std::size_t gets_before = server_->count_requests("GET", "runs.bin");

    got.assign(data.size(), '\0');
    ASSERT_EQ(geo_->read(f, 0, static_cast<uint32_t>(data.size()), got.data()), data.size());
    EXPECT_TRUE(got == data) << "the server's bytes";
    EXPECT_EQ(server_->count_requests("GET", "runs.bin") - gets_before, 2u) << "blocks 0-1 and 3-5";
    close_handle(f, false);
}

// Reads all over a file: one ranged GET a read at first, then spans that grow every eighth
// scattered miss, aligned, which the cache keeps; the bytes are the server's throughout.
TEST_F(dav_tree, AFileReadAllOverComesInGrowingSpansAndStays)
{
    constexpr uint32_t block = 65536;
    // 160 full blocks plus 333 bytes; the loop below reads blocks 0, 5, …, 155, which is 32 reads.
    const std::string data = testsupport::random_bytes(160 * block + 333, 5);
    file* f = put_and_open("all-over.bin", data);
    ASSERT_NE(f, nullptr);
    auto read_at = [&](uint64_t at) {
        std::string got(4096, '\0');
        return geo_->read(f, at, 4096, got.data()) == 4096 && got.compare(0, 4096, data, at, 4096) == 0;
    };
    // Blocks five apart: 24 misses of one block, then spans of two, four and eight blocks, of
    // which the reads at 125, 135 and 150 are served locally.
    for (uint64_t b = 0; b < 160; b += 5) {
        tick_.advance(1);
        ASSERT_TRUE(read_at(b * block + 100)) << "block " << b;
    }
    const std::size_t gets = server_->count_requests("GET", "all-over.bin");
    // 32 reads minus the 3 served locally at blocks 125, 135 and 150 gives 29 GETs.
    EXPECT_EQ(gets, 29u);
    for (uint64_t b = 0; b < 160; b += 5)
        ASSERT_TRUE(read_at(b * block + 3000)) << "block " << b;
    EXPECT_EQ(server_->count_requests("GET", "all-over.bin"), gets) << "kept spans were fetched again";
    close_handle(f, false);
}

} // namespace
} // namespace filesys::testing
