// The WebDAV layer against real servers started on 127.0.0.1: Apache mod_dav (Basic
// authentication), nginx with its DAV modules and lighttpd's mod_webdav.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <algorithm>

#include "platform/codepage.hpp"
#include "service/remote/bandwidth_limiter.hpp"
#include "service/remote/dav_network_layer.hpp"
#include "service/remote/remote_failure.hpp"
#include "service/remote/thread_cancel.hpp"
#include "tests/support/dav_server.hpp"
#include "tests/support/free_port.hpp"
#include "dav_test_data.hpp"
#include "dav_test_drive.hpp"

using testsupport::dav_server;
namespace fs = std::filesystem;

namespace {

// One entry as the layer reported it; created and accessed are kept so the test can compare the
// access time with the modification time.
struct listed {
    bool is_folder;
    std::uint64_t size;
    std::int64_t modified, created, accessed;
};

// Gathers what the layer passes to on_entry, keyed by name. A name that arrives twice keeps its
// first values and raises duplicates, so a listing that repeats an entry shows up as a nonzero
// count instead of going unnoticed. Each folder stamp is appended, so the test can check how often
// the listed folder's own stamp was reported.
struct collecting_list final : ilist_callback {
    std::map<std::u16string, listed> entries;
    std::vector<std::int64_t> stamps;
    int duplicates = 0;
    // The size hint is ignored; the map grows as entries arrive.
    void reserve(std::int64_t) override {}
    bool on_entry(std::u16string_view name, bool is_folder, std::uint64_t size, const char16_t*, std::uint32_t,
                  std::int64_t modified, std::int64_t created, std::int64_t accessed) override {
        // emplace leaves the first value in place for a name already present, and .second is then
        // false.
        if (!entries.emplace(std::u16string(name), listed{is_folder, size, modified, created, accessed}).second)
            ++duplicates;
        // Returning true keeps the listing going.
        return true;
    }
    // Appended, not overwritten, so a second report of the folder's stamp shows as a second
    // element.
    void set_folder_stamp(std::int64_t stamp) override { stamps.push_back(stamp); }
};

// Takes t as Unix seconds and converts it to the filesystem clock, so t = 1600000000 lands on
// exactly that second on disk.
void set_mtime(const fs::path& p, std::int64_t t) {
    fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(t))));
}

// Each test runs once per server kind from the instantiation below. SetUp skips when that server
// is not installed, and TearDown still runs after a skip, so server may be null there.
class DavLayerOnServer : public ::testing::TestWithParam<dav_server::kind> {
protected:
    void SetUp() override {
        if (!dav_server::installed(GetParam())) GTEST_SKIP() << dav_server::name(GetParam()) << " not installed";
        server = std::make_unique<dav_server>(GetParam());
        // The drive's root is /site, so a drive path such as /big reaches /site/big on the server.
        server->make_folder("/site");
        drive = std::make_unique<dav_test_drive>(server->host(), server->port(), "/site", server->user(),
                                                 server->password());
    }
    void TearDown() override {
        // The server's log is printed only for a failed test; server is checked because a skipped
        // test never made one.
        if (HasFailure() && server) std::cerr << "server log:\n" << server->error_log() << "\n";
    }
    network_layer& layer() { return drive->layer; }
    // Turns a local backslash path into the escaped remote path the layer takes, so names with
    // spaces or '#' arrive in the form the layer expects.
    std::string remote(const std::u16string& local) { return drive->resolver.to_remote(local); }

    std::unique_ptr<dav_server> server;
    std::unique_ptr<dav_test_drive> drive;
};

}  // namespace

// Makes 5000 entries in one folder, with names that need URL escaping or non-ASCII encoding, and
// checks the listing reports each exactly once with the right type, size and modification time.
TEST_P(DavLayerOnServer, ListsFiveThousandEntriesExactly) {
    const std::u16string decorations[] = {u"with space ", u"hash#", u"pct%", u"query?", u"\u00fcml\u00e4ut-",
                                          u"\ud55c\uae00-", u"plain"};
    std::map<std::u16string, listed> expected;
    for (int i = 0; i < 5000; ++i) {
        // The decoration cycles with i % 7, so i = 8 gives u"hash#8"; the appended number keeps
        // every name unique.
        const std::u16string name = decorations[i % 7] + platform::utf8_to_utf16(std::to_string(i));
        const std::string disk_name = platform::utf16_to_utf8(name);
        // Every 500th entry is a folder: i = 0, 500, ..., 4500, ten folders in all.
        const bool folder = i % 500 == 0;
        // Times step by 61 seconds, so every entry has its own modification time; i = 2 gives
        // 1600000122.
        const std::int64_t t = 1600000000 + std::int64_t(i) * 61;
        const fs::path p = server->disk_path("/site/big/" + disk_name);
        if (folder) {
            server->make_folder("/site/big/" + disk_name);
        } else {
            // A file holds i % 300 bytes, so i = 301 gives a 1-byte file and i = 300 an empty one.
            server->write_file("/site/big/" + disk_name, std::string(std::size_t(i % 300), 'x'));
        }
        // The time is set after the entry is written, since writing would move it.
        set_mtime(p, t);
        expected[name] = listed{folder, folder ? 0 : std::uint64_t(i % 300), t, -1, -1};
    }
    // Set only after all children exist, because creating entries inside the folder changes the
    // folder's own modification time.
    set_mtime(server->disk_path("/site/big"), 1500000000);

    collecting_list got;
    ASSERT_TRUE(layer().list("/big", &got));
    EXPECT_EQ(got.duplicates, 0);
    ASSERT_EQ(got.entries.size(), expected.size());
    for (const auto& [name, want] : expected) {
        auto it = got.entries.find(name);
        ASSERT_NE(it, got.entries.end()) << platform::utf16_to_utf8(name);
        EXPECT_EQ(it->second.is_folder, want.is_folder) << platform::utf16_to_utf8(name);
        // Sizes are compared for files only; the 0 expected for folders is not checked.
        if (!want.is_folder) {
            EXPECT_EQ(it->second.size, want.size) << platform::utf16_to_utf8(name);
        }
        EXPECT_EQ(it->second.modified, want.modified) << platform::utf16_to_utf8(name);
        // Without a last-access property the last-modified time stands in.
        EXPECT_EQ(it->second.accessed, want.modified);
    }
    ASSERT_EQ(got.stamps.size(), 1u);  // the folder itself is no entry, only its stamp
    EXPECT_EQ(got.stamps[0], 1500000000);

    // get_folder_stamp must agree with the stamp reported during the listing.
    std::int64_t stamp = 0;
    ASSERT_TRUE(layer().get_folder_stamp("/big", stamp));
    EXPECT_EQ(stamp, 1500000000);
    // A missing folder makes list fail rather than yield an empty listing.
    EXPECT_FALSE(layer().list("/does-not-exist", &got));
}

// Reads byte ranges of a file of five full 65536-byte blocks plus 1234 bytes, through the buffer
// and callback paths and as block runs through read_blocks, and compares each result with the
// bytes written.
TEST_P(DavLayerOnServer, ReadsRangesAsOnDisk) {
    const std::uint64_t size = 5 * 65536 + 1234;
    const std::string content = pattern(size);
    // The folder and file names need escaping (space, '#'), so the request path is built through
    // the resolver.
    server->write_file("/site/dir name/data#1.bin", content);
    const std::string path = remote(u"\\dir name\\data#1.bin");

    // expect is what a read should return after clipping at the file's end: from offset size-1
    // only 1 of 10 bytes remain. The unaligned read at 12345 ends at 212344 and spans blocks 0 to
    // 3 in full.
    const struct {
        std::uint64_t offset, length, expect;
    } ranges[] = {
        {0, 100, 100},
        {65536, 65536, 65536},
        {5 * 65536, 65536, 1234},  // the last, partial block
        {size - 1, 10, 1},
        {12345, 200000, 200000},
    };
    for (const auto& r : ranges) {
        std::string buf(r.length, '\0');
        // The buffer is sized to the request, but only the first expect bytes are compared.
        ASSERT_EQ(layer().read_to_buffer(path, r.offset, r.length, buf.data()), r.expect) << r.offset;
        EXPECT_EQ(buf.substr(0, r.expect), content.substr(r.offset, r.expect)) << r.offset;

        collecting_sink sink;
        // The callback path must deliver the same bytes and report the body's end exactly once.
        EXPECT_EQ(layer().read_to_callback(path, r.offset, r.length, nullptr, &sink), r.expect);
        EXPECT_EQ(sink.data, content.substr(r.offset, r.expect));
        EXPECT_EQ(sink.ends, 1);
    }
    std::string none;
    // A zero-length read returns 0; the empty string's data() is the only buffer given.
    EXPECT_EQ(layer().read_to_buffer(path, 0, 0, none.data()), 0u);
    std::string missing(10, '\0');
    // A missing file yields 0 bytes.
    EXPECT_EQ(layer().read_to_buffer(remote(u"\\nope"), 0, 10, missing.data()), 0u);

    // Runs of blocks with gaps, the last block of the file clipped to the file's end.
    const struct {
        // Block numbers in blocks are relative to base; the absolute block is base + rel, each
        // 65536 bytes long.
        std::uint32_t base;
        std::vector<std::uint16_t> blocks;
        // One 'S' per contiguous run: {0, 1, 2, 4} makes the runs 0-2 and 4, so "SS". With base 2,
        // {0, 2, 3} means blocks 2, 4 and 5, also "SS".
        std::string runs;
    } block_reads[] = {
        {0, {0, 1, 2, 4}, "SS"},
        {0, {3, 5}, "SS"},
        {2, {0, 2, 3}, "SS"},
        {0, {0, 1, 2, 3, 4, 5}, "S"},
    };
    for (const auto& b : block_reads) {
        recording_completer c;
        // The file size is passed so the layer can clip the last block: absolute block 5 holds
        // only 1234 bytes.
        ASSERT_TRUE(layer().read_blocks(path, b.base, b.blocks.data(), std::uint32_t(b.blocks.size()), size, &c));
        std::string want;
        for (std::uint16_t rel : b.blocks) {
            // Builds the expected bytes block by block and clips at the file's end: at = 5 * 65536
            // leaves min(65536, 1234) = 1234 bytes.
            const std::uint64_t at = std::uint64_t(b.base + rel) * 65536;
            want += content.substr(at, std::min<std::uint64_t>(65536, size - at));
        }
        EXPECT_EQ(c.events, b.runs);
        // == inside EXPECT_TRUE reports only true or false, not two strings of hundreds of
        // kilobytes.
        EXPECT_TRUE(c.data == want) << "blocks from base " << b.base;
    }
}

// Every change made through the layer is checked directly on the server's disk, not read back
// through the layer.
TEST_P(DavLayerOnServer, WritesReachTheServersDisk) {
    pattern_source src;
    // A zero-length upload returns 0 and must still create an empty file.
    EXPECT_EQ(layer().upload("/empty.bin", 0, nullptr, &src), 0u + 0);
    ASSERT_TRUE(fs::exists(server->disk_path("/site/empty.bin")));
    EXPECT_EQ(fs::file_size(server->disk_path("/site/empty.bin")), 0u);

    EXPECT_EQ(layer().upload("/one.bin", 1, nullptr, &src), 1u);
    EXPECT_EQ(server->read_file("/site/one.bin"), pattern(1));

    // 100 << 20 = 104857600 bytes.
    const std::uint64_t big = 100ull << 20;
    // The same source serves every upload and its position moved on in the earlier ones. The file
    // can only match pattern(big), which starts at byte 0, if the upload asks the source to
    // restart.
    EXPECT_EQ(layer().upload("/big.bin", big, nullptr, &src), big);
    EXPECT_EQ(fs::file_size(server->disk_path("/site/big.bin")), big);
    EXPECT_TRUE(server->read_file("/site/big.bin") == pattern(big));
    // Uploading over an existing file replaces it in place: no DELETE ever precedes a PUT.
    EXPECT_EQ(layer().upload("/one.bin", 3, nullptr, &src), 3u);
    EXPECT_EQ(server->read_file("/site/one.bin"), pattern(3));
    // The count covers every request of this test so far, so a DELETE from any earlier upload
    // would fail this as well.
    EXPECT_EQ(server->count_requests("DELETE"), 0u);

    ASSERT_TRUE(layer().make_folder(remote(u"\\new folder")));
    EXPECT_TRUE(fs::is_directory(server->disk_path("/site/new folder")));
    // The MKCOL target carries the escaped name and a trailing slash, and is sent exactly once.
    EXPECT_EQ(server->count_requests("MKCOL", "/site/new%20folder/"), 1u);
    ASSERT_TRUE(layer().create_empty_file(remote(u"\\new folder\\e.txt")));
    EXPECT_EQ(fs::file_size(server->disk_path("/site/new folder/e.txt")), 0u);

    // File rename, and rename over an existing file.
    server->write_file("/site/a.txt", "AAA");
    server->write_file("/site/b.txt", "BBB");
    // The last argument is false for these file renames and true for the folder renames further
    // down.
    ASSERT_TRUE(layer().rename("/a.txt", "/c.txt", false));
    EXPECT_FALSE(fs::exists(server->disk_path("/site/a.txt")));
    EXPECT_EQ(server->read_file("/site/c.txt"), "AAA");
    // Renaming onto b.txt replaces it, so b.txt now holds a.txt's former content.
    ASSERT_TRUE(layer().rename("/c.txt", "/b.txt", false));
    EXPECT_FALSE(fs::exists(server->disk_path("/site/c.txt")));
    EXPECT_EQ(server->read_file("/site/b.txt"), "AAA");

    // Folder rename; a folder never replaces an existing one.
    ASSERT_TRUE(layer().rename(remote(u"\\new folder"), "/moved", true));
    EXPECT_TRUE(fs::exists(server->disk_path("/site/moved/e.txt")));
    EXPECT_FALSE(fs::exists(server->disk_path("/site/new folder")));
    server->write_file("/site/keep/k.txt", "K");
    // Refused because /keep exists; both folders are then checked to be unchanged.
    EXPECT_FALSE(layer().rename("/moved", "/keep", true));
    EXPECT_TRUE(fs::exists(server->disk_path("/site/moved/e.txt")));
    EXPECT_EQ(server->read_file("/site/keep/k.txt"), "K");

    // Deletes.
    ASSERT_TRUE(layer().remove("/b.txt", false));
    EXPECT_FALSE(fs::exists(server->disk_path("/site/b.txt")));
    // A folder goes only while the server shows it empty: a member the drive did not delete stays,
    // and the refusal is one the server repeats.
    remote_failure::clear();
    EXPECT_FALSE(layer().remove("/moved", true));
    EXPECT_TRUE(remote_failure::last().refused);
    EXPECT_TRUE(fs::exists(server->disk_path("/site/moved/e.txt")));
    ASSERT_TRUE(layer().remove("/moved/e.txt", false));
    ASSERT_TRUE(layer().remove("/moved", true));
    EXPECT_FALSE(fs::exists(server->disk_path("/site/moved")));
    // Deleting a file that is no longer there reports failure.
    EXPECT_FALSE(layer().remove("/b.txt", false));  // already gone
    // The site root is refused; keep/k.txt is checked to still be there.
    EXPECT_FALSE(layer().remove("/", true));        // never the site itself
    EXPECT_TRUE(fs::exists(server->disk_path("/site/keep/k.txt")));
}

// What the server refuses for good is told apart from failures that may pass, with the server's
// status line: changes in a folder of the site that the server's user may not change, and moves
// and uploads onto what the server holds already. (Each server answers a file it may not write or
// move with 500, a failure that may pass.)
TEST_P(DavLayerOnServer, RefusalsAreToldFromFailuresThatMayPass) {
    // Made by the test (root), after the server got its site: not the server's user's to write in.
    fs::create_directories(server->disk_path("/site/locked/sub"));
    // Written directly like the folders above, so the file belongs to the test's user, not the
    // server's.
    std::ofstream(server->disk_path("/site/locked/f.txt")) << "kept";
    // taken holds a file, so moving mine onto it meets an existing, non-empty folder.
    server->write_file("/site/taken/inside.txt", "in the way");
    server->make_folder("/site/mine");
    server->make_folder("/site/a folder");
    pattern_source src;
    // Each change returns true on success, and every one is expected to fail.
    const std::vector<std::pair<const char*, std::function<bool()>>> changes = {
        {"delete", [&] { return layer().remove("/locked/f.txt", false); }},
        {"remove a folder", [&] { return layer().remove("/locked/sub", true); }},
        {"make a folder", [&] { return layer().make_folder("/locked/d"); }},
        {"move a folder onto another", [&] { return layer().rename("/mine", "/taken", true); }},
        {"upload onto a folder", [&] { return layer().upload(remote(u"\\a folder"), 1000, nullptr, &src) == 1000u; }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        // Cleared for each change, so the recorded failure belongs to this change alone.
        remote_failure::clear();
        EXPECT_FALSE(change());
        EXPECT_TRUE(remote_failure::last().refused) << remote_failure::last().text;
        // The recorded text starts with the status: a 4xx, or 207 where the server reports the
        // failure inside a WebDAV multistatus body.
        EXPECT_TRUE(remote_failure::last().text.starts_with("4") || remote_failure::last().text.starts_with("207"))
            << remote_failure::last().text;
    }
    // No refused attempt changed anything on disk.
    EXPECT_EQ(server->read_file("/site/locked/f.txt"), "kept");
    EXPECT_TRUE(fs::is_directory(server->disk_path("/site/mine")));
    EXPECT_TRUE(fs::is_directory(server->disk_path("/site/a folder")));
}

// The codes test_login is expected to return: 0 on success, -3 for a wrong password, -2 for a
// missing site or a port with nothing behind it.
TEST_P(DavLayerOnServer, LoginTestTellsAuthenticationFromOtherFailures) {
    EXPECT_EQ(layer().test_login(), 0);
    dav_test_drive wrong(server->host(), server->port(), "/site", server->user(), "not the password");
    EXPECT_EQ(wrong.layer.test_login(), -3);
    dav_test_drive lost(server->host(), server->port(), "/no/such/site", server->user(), server->password());
    EXPECT_EQ(lost.layer.test_login(), -2);
    // A drive pointed at a free loopback port must fail with -2 like a missing site, not with the
    // authentication code.
    dav_test_drive nowhere("127.0.0.1", testsupport::free_loopback_port(), "/", "u", "p");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(nowhere.layer.test_login(), -2);
    std::string buf(10, '\0');
    EXPECT_EQ(nowhere.layer.read_to_buffer("/x", 0, 10, buf.data()), 0u);
    // The failed login and the failed read together must finish within five seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// Each instantiation is named after its server, so results read like
// Servers/DavLayerOnServer.ListsFiveThousandEntriesExactly/apache.
INSTANTIATE_TEST_SUITE_P(Servers, DavLayerOnServer,
                         ::testing::Values(dav_server::kind::apache, dav_server::kind::nginx,
                                           dav_server::kind::lighttpd),
                         [](const auto& info) { return std::string(dav_server::name(info.param)); });

namespace {

// Arrival times of the bytes of a read.
struct timed_sink final : inetwork_layer_read_callback {
    // Each mark pairs an arrival time with the running byte total. The end call is not recorded,
    // so the last mark is the arrival of the last data.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> marks;
    std::uint64_t total = 0;
    bool on_data(const char*, std::size_t n, bool end) override {
        if (!end) {
            total += n;
            marks.emplace_back(std::chrono::steady_clock::now(), total);
        }
        return true;
    }
};

}  // namespace

// Reads 16 MiB at a set rate of 4,000,000 bytes per second and checks the elapsed time against
// bounds derived from the limiter's window allowance.
TEST(DavThrottle, HoldsTheSetRate) {
    dav_server server(dav_server::kind::apache);
    const std::uint64_t size = 16ull << 20;
    server.write_file("/big.bin", pattern(size));
    dav_test_drive drive(server.host(), server.port(), "/", server.user(), server.password());
    const std::uint32_t rate = 4000000;
    std::shared_ptr<bandwidth_limiter> limiter = bandwidth_limiter::for_rate(rate);
    drive.layer.set_limiter(limiter);

    timed_sink sink;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(drive.layer.read_to_callback("/big.bin", 0, size, nullptr, &sink), size);
    // Measured to the arrival of the last data, not to the return of the call.
    const double seconds = std::chrono::duration<double>(sink.marks.back().first - t0).count();
    // Within any stretch of time the drive may take rate bytes per second plus one window's
    // allowance (limit bytes, and the block read that crossed it), and no less than the rate.
    const double allowance = double(limiter->limit()) + 65536;
    // Only the bytes past the free allowance are paced, at up to 10% above the rate: (16777216 -
    // allowance) / 4400000 seconds.
    const double fastest = (double(size) - allowance) / (rate * 1.10);
    // The whole file at 10% below the rate: 16777216 / 3600000, about 4.66 s.
    const double slowest = double(size) / (rate * 0.90);
    EXPECT_GE(seconds, fastest);
    EXPECT_LE(seconds, slowest);
    // Recorded as a test property; the first window's free bytes are left out of the measured
    // rate.
    RecordProperty("rate_after_first_window", std::to_string((double(size) - limiter->limit()) / seconds));

    // Uploads and listings are not throttled; a drive without a limiter reads at full speed.
    drive.layer.set_limiter(nullptr);
    timed_sink fast;
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_EQ(drive.layer.read_to_callback("/big.bin", 0, size, nullptr, &fast), size);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(2));
}

// At 1 byte per second a 300-byte read would wait minutes. Setting the thread's cancel event must
// end that wait, and the read must still return all 300 correct bytes.
TEST(DavThrottle, RateOneEndsWithTheThreadsCancelEvent) {
    dav_server server(dav_server::kind::apache);
    server.write_file("/small.bin", pattern(300));
    dav_test_drive drive(server.host(), server.port(), "/", server.user(), server.password());
    std::shared_ptr<bandwidth_limiter> limiter = bandwidth_limiter::for_rate(1);
    // A rate of 1 gives a window limit of 1 byte.
    ASSERT_EQ(limiter->limit(), 1u);
    drive.layer.set_limiter(limiter);
    std::string buf(300, '\0');
    // The first byte passes at once: nothing was charged yet.
    ASSERT_EQ(drive.layer.read_to_buffer("/small.bin", 0, 1, buf.data()), 1u);
    // The whole file owes minutes; the service stop (here: the thread's cancel event) ends the wait.
    platform::event& cancel = get_thread_cancel_event();
    // The event is taken on the reading thread and set from another thread after 300 ms.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.set();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(drive.layer.read_to_buffer("/small.bin", 0, 300, buf.data()), 300u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    stopper.join();
    // Reset so the event does not stay set for later tests on this thread.
    cancel.reset();
    EXPECT_EQ(buf, pattern(300));
}
