// Servers that go away or turn hostile under a mounted drive (real service, driver and client
// library; Apache mod_dav and vsftpd behind a relay that is stopped or switched after the mount):
// once the listings outdate, a folder either keeps the entries it last showed or answers EIO, a
// name it had is never "not found", a folder never listed answers EIO, no caller hangs, and each
// failing folder is logged once with the server's reason.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "api/qmapi.h"
#include "service/remote/tests/fake_ftp_server.hpp"
#include "service/remote/tests/fake_http_server.hpp"
#include "tests/drive/quillmap_drive.hpp"
#include "tests/support/child_calls.hpp"
#include "tests/support/dav_server.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/file_calls.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/tcp_relay.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::dav_server;
using testsupport::tcp_relay;

// Passed to the service as FolderContentsOutdateTime; check_truth_after sleeps 1500 ms after the
// turn and 1200 ms between looks in milliseconds, so every look finds root and docs past this
// lifetime and the drive must ask the server again.
constexpr std::uint32_t outdate_ms = 1000;
// The oversized_multistatus turn streams more than twice this, over 2 MiB of padding, so a listing
// cut off anywhere past this size still meets the failure.
constexpr std::uint32_t max_listing_bytes = 1u << 20;
// The too_many_entries turn answers 1010 entries per folder, ten past this limit.
constexpr std::uint32_t max_listing_entries = 1000;
// Written to docs/hello.txt on each server and compared with what a read through the drive
// returns.
const std::string hello = "hello from the server";

// What turns the server bad under the mounted drive, and whether a listing may still come
// through (slowly) afterwards.
struct turn {
    // Used as the parameterised test's name suffix by the INSTANTIATE_TEST_SUITE_P name
    // generators.
    const char* name;
    // Run once, after the first listings, against the relay between drive and server; it may stop
    // the relay, change its mode or point it at a fake server.
    std::function<void(tcp_relay&)> act;
    // When true, the never-listed folder and the log line counts are not checked, since a slow
    // server can still answer them.
    bool may_still_list = false;
    // A read from a server that never answers ends at the driver's request deadline, which the
    // driver's own tests hold; here only the listings of such a server are looked at.
    bool read_ends = true;
    // How many of root, docs and later surely fail their listings; each is logged once.
    std::size_t failing = 3;
};

// Restarts the service with short listing lifetimes and size limits, then offers
// check_truth_after, which the DAV and FTP fixtures drive with each turn.
class ListingFaults : public testing::Test {
protected:
    // Skips the whole test when the host lacks what the drive needs, before any service restart.
    void SetUp() override
    {
        if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty())
            GTEST_SKIP() << missing;
        host_ = std::make_unique<testsupport::quillmap_drive_host>();
        // The limits must be in place before any mount, because every listing the tests count is
        // taken under them.
        ASSERT_EQ(host_->restart_with({{"FolderContentsOutdateTime", outdate_ms},
                                       {"MaxListingSize", max_listing_bytes},
                                       {"MaxListingEntries", max_listing_entries}}),
                  ResultOk);
    }

    // check_truth_after counts the marker `" failed ("` in this text to tell how many folder
    // failures the service logged.
    std::string log() const { return testsupport::read_file(host_->root() / "var/log/qmsvc.log"); }

    // The drive at folder shows root_names at its root and docs/hello.txt; the turn happens, the
    // listings outdate, and the drive must tell the truth: the entries last seen or EIO.
    void check_truth_after(const fs::path& drive, tcp_relay& relay, const turn& t)
    {
        // Compared as whole vectors, so the listing must give exactly these names in this order.
        const std::vector<std::string> root_names = {"docs", "later", "top.txt"};
        // Lists root and docs while the server is still good, so the drive holds their listings;
        // later is never listed before the turn.
        auto before = testsupport::list_in_child(drive);
        ASSERT_TRUE(before);
        ASSERT_EQ(before->error, 0);
        ASSERT_EQ(before->names, root_names);
        auto docs_before = testsupport::list_in_child(drive / "docs");
        ASSERT_TRUE(docs_before);
        ASSERT_EQ(docs_before->names, std::vector<std::string>{"hello.txt"});
        // Failures logged before the turn are subtracted later, so only lines caused by the turn
        // are counted.
        const std::size_t failures_before = testsupport::count_in(log(), "\" failed (");

        t.act(relay);
        // Waits 1500 ms, 500 ms past the 1000 ms listing lifetime, so the first look cannot be
        // served from a fresh listing.
        std::this_thread::sleep_for(std::chrono::milliseconds(outdate_ms + 500));

        // Twice, past the listing lifetime each time: the second look meets the failure again.
        for (int look = 0; look < 2; ++look) {
            SCOPED_TRACE("look " + std::to_string(look));
            // A 90 s limit per call; an empty result means the child did not answer in time, which
            // is reported as a hang.
            auto root = testsupport::list_in_child(drive, 90s);
            ASSERT_TRUE(root) << "listing the root hung";
            if (root->error == 0) {
                EXPECT_EQ(root->names, root_names) << "a listing that succeeded shows something else";
            } else {
                EXPECT_EQ(root->error, EIO) << std::strerror(root->error);
            }
            auto docs = testsupport::list_in_child(drive / "docs", 90s);
            ASSERT_TRUE(docs) << "listing docs hung";
            if (docs->error == 0) {
                EXPECT_EQ(docs->names, std::vector<std::string>{"hello.txt"});
            } else {
                EXPECT_EQ(docs->error, EIO) << std::strerror(docs->error);
            }
            // For a server that never answers, a read would only end at the driver's request
            // deadline, so only stat is checked, against the entry the drive kept.
            if (t.read_ends) {
                auto read = testsupport::read_in_child(drive / "docs/hello.txt", 90s);
                ASSERT_TRUE(read) << "reading hung";
                EXPECT_NE(read->error, ENOENT) << "a file the drive listed is said to be gone";
                if (read->error == 0) {
                    EXPECT_EQ(read->bytes, hello);
                }
            } else {
                struct stat st {};
                EXPECT_EQ(::stat((drive / "docs/hello.txt").c_str(), &st), 0)
                    << "a file the drive listed is said to be gone: " << std::strerror(errno);
            }
            // A folder the drive never listed has nothing true to show but an error.
            auto later = testsupport::list_in_child(drive / "later", 90s);
            ASSERT_TRUE(later) << "listing a folder never listed hung";
            // A trickling relay may still deliver later's listing, so its outcome is not checked
            // then.
            if (!t.may_still_list) {
                EXPECT_EQ(later->error, EIO) << std::strerror(later->error);
                EXPECT_TRUE(later->names.empty());
            }
            // Waits past the lifetime again, so the second look asks the server anew and must not
            // log the failure a second time.
            std::this_thread::sleep_for(std::chrono::milliseconds(outdate_ms + 200));
        }
        if (!t.may_still_list) {
            const std::string text = log();
            // One line per failing folder, however often it was looked at; a server that garbles
            // one folder's replies may leave the session unfit for the root's listing too.
            const std::size_t lines = testsupport::count_in(text, "\" failed (") - failures_before;
            // On failure, prints at most the last 4000 characters of the log.
            EXPECT_GE(lines, t.failing) << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
            EXPECT_LE(lines, 3u) << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
        }
    }

    // Made in SetUp only after the prerequisite check passes, so it is null in a skipped test.
    std::unique_ptr<testsupport::quillmap_drive_host> host_;
};

// ---- WebDAV: Apache behind the relay ------------------------------------------------------------

const std::string multistatus_head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";

// One multistatus response element: a collection when folder is set, otherwise a file whose
// content length is 5.
std::string dav_response(const std::string& href, bool folder)
{
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" +
           (folder ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:getcontentlength>5</D:getcontentlength>") +
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// The site's listings answered with n responses each, whatever folder is asked for.
bool many_entries(const fake_http_server::request& req, int fd, std::size_t n)
{
    // The first response is the asked folder itself, followed by n files named f0, f1 and so on,
    // inside the asked target.
    std::string body = multistatus_head + dav_response(req.target, true);
    for (std::size_t i = 0; i < n; ++i) body += dav_response(req.target + "f" + std::to_string(i), false);
    body += "</D:multistatus>";
    fake_http_server::send_all(fd, fake_http_server::response(207, "Multi-Status", body, "Content-Type: application/xml\r\n"));
    return true;
}

// The int parameter indexes dav_turns.
class DavListingFaults : public ListingFaults, public testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        // Checked before the base SetUp, so a host without Apache is skipped without restarting
        // the service.
        if (!dav_server::installed(dav_server::kind::apache)) GTEST_SKIP() << "Apache with mod_dav is not installed";
        ListingFaults::SetUp();
        // GTEST_SKIP and ASSERT inside the base SetUp only return from that call, so this fixture
        // must check and stop itself.
        if (IsSkipped() || HasFatalFailure()) return;
        // Builds the tree check_truth_after expects: docs holding hello.txt, an empty later, and
        // top.txt at the root.
        server_ = std::make_unique<dav_server>(dav_server::kind::apache);
        server_->make_folder("site");
        server_->make_folder("site/docs");
        server_->make_folder("site/later");
        server_->write_file("site/docs/hello.txt", hello);
        server_->write_file("site/top.txt", "top");
        server_->hand_over();
    }

    std::unique_ptr<dav_server> server_;
};

// Global because the turns' lambdas are static and cannot own it; the test resets it after the
// check, so the fake server lives while the drive is still looked at.
std::unique_ptr<fake_http_server> hostile;  // the server a turn switches to, kept until the next

std::function<void(tcp_relay&)> switch_to(fake_http_server::script s)
{
    // Starts a fake HTTP server on a free loopback port (port 0) running s, then sends the relay's
    // new connections there.
    return [s](tcp_relay& relay) {
        hostile = std::make_unique<fake_http_server>("127.0.0.1", 0, s);
        relay.switch_to(hostile->port());
    };
}

// Built once; the parameter range, the test names and each test index the same table, so their
// sizes and order agree. Fields are given in order: name, act, may_still_list, read_ends, failing.
const std::vector<turn>& dav_turns()
{
    static const std::vector<turn> turns = {
        {"relay_closed", [](tcp_relay& r) { r.stop(); }},
        {"silent", [](tcp_relay& r) { r.set_mode(tcp_relay::mode::silent); }, false, false},
        {"trickling", [](tcp_relay& r) { r.set_mode(tcp_relay::mode::trickle); }, true},
        {"garbling", [](tcp_relay& r) { r.set_mode(tcp_relay::mode::garble); }},
        {"port_closed", [](tcp_relay& r) { r.switch_to(testsupport::free_loopback_port()); }},
        {"redirect_loop", switch_to([](const fake_http_server::request& req, int fd, fake_http_server&) {
             // Redirects every request to its own target, so following the redirect never ends.
             fake_http_server::send_all(
                 fd, fake_http_server::response(301, "Moved", "", "Location: " + req.target + "\r\n"));
             return true;
         })},
        {"malformed_multistatus", switch_to([](const fake_http_server::request&, int fd, fake_http_server&) {
             // A body cut off inside an element, so the XML cannot be parsed.
             fake_http_server::send_all(fd, fake_http_server::response(
                                                207, "Multi-Status", multistatus_head + "<D:response><D:href>/site/<<</D:multi",
                                                "Content-Type: application/xml\r\n"));
             return true;
         })},
        {"oversized_multistatus", switch_to([](const fake_http_server::request& req, int fd, fake_http_server&) {
             // No Content-Length and Connection: close, so the body ends only when the connection
             // closes; the drive must cut it by size.
             fake_http_server::send_all(fd, "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\n"
                                            "Connection: close\r\n\r\n" + multistatus_head + dav_response(req.target, true));
             std::string chunk;
             while (chunk.size() < 65536) chunk += "<!-- padding padding padding padding padding -->";
             // Sends chunks of at least 64 KiB until more than 2 MiB has gone, or stops when a
             // send falls short, as when the drive closes the connection; MSG_NOSIGNAL keeps a
             // closed peer from raising SIGPIPE.
             for (std::uint32_t sent = 0; sent <= 2 * max_listing_bytes; sent += static_cast<std::uint32_t>(chunk.size()))
                 if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
             return false;
         })},
        {"too_many_entries", switch_to([](const fake_http_server::request& req, int fd, fake_http_server&) {
             // Returns a valid reply with 1010 file entries under each folder.
             return many_entries(req, fd, max_listing_entries + 10);
         })},
    };
    return turns;
}

TEST_P(DavListingFaults, AFolderKeepsWhatItShowedOrAnswersEIO)
{
    const turn& t = dav_turns()[static_cast<std::size_t>(GetParam())];
    // The drive is mounted through the relay's port, so the turn can cut or change the line under
    // it.
    tcp_relay relay(server_->port());
    const fs::path drive = host_->root() / "mnt/dav";
    ASSERT_EQ(host_->mount_dav(drive, "http://127.0.0.1:" + std::to_string(relay.port()) + "/site/", server_->user(),
                               server_->password()),
              ResultOk);
    check_truth_after(drive, relay, t);
    // Stops the relay and drops any fake server, so the next parameter starts without them.
    relay.stop();
    hostile.reset();
}

// One test per entry of dav_turns, named after its name field.
INSTANTIATE_TEST_SUITE_P(Turns, DavListingFaults, testing::Range(0, static_cast<int>(dav_turns().size())),
                         [](const testing::TestParamInfo<int>& i) { return std::string(dav_turns()[i.param].name); });

// Apache itself stopped under the drive: no relay in between.
TEST_F(ListingFaults, StoppingApacheUnderTheDriveKeepsItsFolders)
{
    if (!dav_server::installed(dav_server::kind::apache)) GTEST_SKIP() << "Apache with mod_dav is not installed";
    auto server = std::make_unique<dav_server>(dav_server::kind::apache);
    server->make_folder("site/docs");
    server->make_folder("site/later");
    server->write_file("site/docs/hello.txt", hello);
    server->write_file("site/top.txt", "top");
    server->hand_over();
    const fs::path drive = host_->root() / "mnt/dav";
    // Mounted straight to Apache's port, so destroying the server is the only turn.
    ASSERT_EQ(host_->mount_dav(drive, *server, "/site/"), ResultOk);
    // Built only because check_truth_after takes a relay; this turn's act ignores it.
    tcp_relay unused(server->port());
    // Uses the defaults: every listing must fail, three failing folders must be logged, and reads
    // are checked.
    check_truth_after(drive, unused, {"apache_stopped", [&](tcp_relay&) { server.reset(); }});
}

// ---- FTP: vsftpd behind the relay ----------------------------------------------------------------

class FtpListingFaults : public ListingFaults, public testing::WithParamInterface<int> {
protected:
    // vsftpd has no installed check; a constructor that throws is turned into a skip.
    void SetUp() override
    {
        ListingFaults::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories(served_.path / "docs");
        fs::create_directories(served_.path / "later");
        std::ofstream(served_.path / "docs/hello.txt") << hello;
        std::ofstream(served_.path / "top.txt") << "top";
        try {
            server_ = std::make_unique<testsupport::ftp_server>(
                testsupport::ftp_server_options{testsupport::ftp_server_kind::vsftpd, served_.path, true, true});
        } catch (const std::exception& e) {
            GTEST_SKIP() << "vsftpd: " << e.what();
        }
    }

    // Declared before server_, so it is destroyed after the server that serves it.
    testsupport::temp_folder served_{"qm-ftp-listing"};
    std::unique_ptr<testsupport::ftp_server> server_;
};

std::unique_ptr<fake_ftp_server> hostile_ftp;

// A fake FTP server that lists the root as vsftpd did and answers the way given.
std::function<void(tcp_relay&)> switch_to_ftp(std::function<void(fake_ftp_server&)> script)
{
    // The fake server runs on a free port and answers the root's listing with the same three
    // entries vsftpd gave, in ls format, so only the scripted folders go bad.
    return [script](tcp_relay& relay) {
        hostile_ftp = std::make_unique<fake_ftp_server>(0);
        hostile_ftp->set_folder_listing("/", [] {
            // Yields the listing as one chunk, then ends.
            return [done = false](std::string& chunk) mutable {
                if (done) return false;
                chunk = "drwxr-xr-x 2 u g 4096 Mar 3 2004 docs\r\n"
                        "drwxr-xr-x 2 u g 4096 Mar 3 2004 later\r\n"
                        "-rw-r--r-- 1 u g 3 Mar 3 2004 top.txt\r\n";
                done = true;
                return true;
            };
        });
        script(*hostile_ftp);
        relay.switch_to(hostile_ftp->port());
    };
}

// A source that never ends, each chunk at least 64 KiB of repeated line.
fake_ftp_server::source_maker endless(std::string line)
{
    return [line] {
        return [line](std::string& chunk) {
            chunk.clear();
            while (chunk.size() < 65536) chunk += line;
            return true;
        };
    };
}

const std::vector<turn>& ftp_turns()
{
    static const std::vector<turn> turns = {
        {"relay_closed", [](tcp_relay& r) { r.stop(); }},
        {"silent", [](tcp_relay& r) { r.set_mode(tcp_relay::mode::silent); }, false, false},
        {"garbling", [](tcp_relay& r) { r.set_mode(tcp_relay::mode::garble); }, false, false},
        {"garbled_reply", switch_to_ftp([](fake_ftp_server& f) {
             // Changing into docs or later is answered once with control bytes instead of a reply;
             // the root listing still succeeds, hence failing 2.
             for (const char* folder : {"/docs", "/later"})
                 f.set_cwd_stream(folder, [] {
                     return [done = false](std::string& chunk) mutable {
                         if (done) return false;
                         chunk = "\x01\x7fzz garbled\r\n";
                         done = true;
                         return true;
                     };
                 });
         }), false, false, 2},
        {"endless_multi_line_reply", switch_to_ftp([](fake_ftp_server& f) {
             // A 250- line starts a multi-line reply; since a closing line never comes, the reply
             // never ends.
             f.set_cwd_stream("/docs", endless("250-still going\r\n"));
             f.set_cwd_stream("/later", endless("250-still going\r\n"));
         }), false, false, 2},
        {"passive_to_another_host", switch_to_ftp([](fake_ftp_server& f) {
             const std::uint16_t p = testsupport::free_loopback_port();
             f.set_passive_reply("227 Entering Passive Mode (127,0,0,2," + std::to_string(p >> 8) + "," +
                                 std::to_string(p & 0xff) + ")");
         }), false, false},
    };
    return turns;
}

TEST_P(FtpListingFaults, AFolderKeepsWhatItShowedOrAnswersEIO)
{
    const turn& t = ftp_turns()[static_cast<std::size_t>(GetParam())];
    tcp_relay relay(server_->port());
    const fs::path drive = host_->root() / "mnt/ftp";
    // Mounted at the server's root through the relay, with vsftpd's account.
    ASSERT_EQ(host_->mount_ftp(drive, {"ftp://127.0.0.1:" + std::to_string(relay.port()) + "/", server_->account().name,
                                       server_->account().password}),
              ResultOk);
    check_truth_after(drive, relay, t);
    relay.stop();
    // Drops the fake FTP server a turn may have started, so the next parameter starts without it.
    hostile_ftp.reset();
}

// One test per entry of ftp_turns, named after its name field.
INSTANTIATE_TEST_SUITE_P(Turns, FtpListingFaults, testing::Range(0, static_cast<int>(ftp_turns().size())),
                         [](const testing::TestParamInfo<int>& i) { return std::string(ftp_turns()[i.param].name); });

}  // namespace
