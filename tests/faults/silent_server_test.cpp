// A server that goes silent under a mounted drive (real service, driver and client library; Apache
// mod_dav and vsftpd behind a relay that keeps the connections open but loses the server's answers,
// or holds the requests and delivers them late once the server comes back). The
// first call waits at most the driver's deadline; from then on the drive is marked unreachable and
// every call ends at once: names it never listed answer EIO, a listed folder lists what it last
// showed, a cached file reads, an uncached one answers EIO. A change made meanwhile waits for the
// server rather than being given up. Once the server answers again the drive serves fresh reads
// by itself, with each change of state logged once.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/qmapi.h"
#include "tests/drive/quillmap_drive.hpp"
#include "tests/support/child_calls.hpp"
#include "tests/support/dav_server.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/file_calls.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/tcp_relay.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::program_end;
using testsupport::run_program;
using testsupport::tcp_relay;
using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t timeout_seconds = 8;
constexpr std::uint32_t outdate_ms = 1000;
// How long a call may take once the drive knows its server is silent: below the deadline, so
// only a drive that knows answers this soon.
constexpr auto quick = 5s;
// Longer than every retry of a queued change together (8 tries, 31.5 s of pauses): a change that
// counted its fast failures while the server is away would be given up by then.
constexpr auto long_silence = 40s;

const std::string cached_text = "read before the server went silent";
const std::string uncached_text = "never read through the drive";
const std::string written_text = "written while the server was silent";
const char* const went_silent = "the server does not answer (";
const char* const came_back = "the server answers again";

// Where the server keeps the site's files, and how the drive is mounted through the relay.
class site {
public:
    virtual ~site() = default;
    virtual std::uint16_t port() const = 0;
    virtual int mount(testsupport::quillmap_drive_host& host, const fs::path& drive, std::uint16_t relay_port) = 0;
    // What the server holds at rel, as the server's own files.
    virtual std::string server_text(const std::string& rel) const = 0;
};

// The folders every site holds: each call of the test reaches a folder of its own.
const std::vector<std::string> folders = {"listed", "first", "later", "fresh", "back", "again", "ctrl-c"};

class dav_site final : public site {
public:
    dav_site() : server_(testsupport::dav_server::kind::apache)
    {
        for (const std::string& f : folders) {
            server_.make_folder("site/" + f);
            server_.write_file("site/" + f + "/a.txt", uncached_text);
        }
        server_.write_file("site/listed/cached.txt", cached_text);
        server_.hand_over();
    }
    std::uint16_t port() const override { return server_.port(); }
    int mount(testsupport::quillmap_drive_host& host, const fs::path& drive, std::uint16_t relay_port) override
    {
        return host.mount_dav(drive, "http://127.0.0.1:" + std::to_string(relay_port) + "/site/", server_.user(),
                              server_.password());
    }
    std::string server_text(const std::string& rel) const override
    {
        const fs::path p = server_.disk_path("site/" + rel);
        return fs::exists(p) ? testsupport::read_file(p) : std::string();
    }

private:
    testsupport::dav_server server_;
};

class ftp_site final : public site {
public:
    ftp_site()
    {
        for (const std::string& f : folders) {
            fs::create_directories(served_.path / f);
            std::ofstream(served_.path / f / "a.txt") << uncached_text;
        }
        std::ofstream(served_.path / "listed/cached.txt") << cached_text;
        server_ = std::make_unique<testsupport::ftp_server>(
            testsupport::ftp_server_options{testsupport::ftp_server_kind::vsftpd, served_.path, false, true});
        // The drive's login writes there too.
        for (const auto& e : fs::recursive_directory_iterator(served_.path))
            if (::chown(e.path().c_str(), server_->account().uid, server_->account().gid) != 0)
                throw std::runtime_error("cannot hand " + e.path().string() + " to the FTP account");
    }
    std::uint16_t port() const override { return server_->port(); }
    int mount(testsupport::quillmap_drive_host& host, const fs::path& drive, std::uint16_t relay_port) override
    {
        return host.mount_ftp(drive, {"ftp://127.0.0.1:" + std::to_string(relay_port) + "/", server_->account().name,
                                      server_->account().password});
    }
    std::string server_text(const std::string& rel) const override
    {
        const fs::path p = served_.path / rel;
        return fs::exists(p) ? testsupport::read_file(p) : std::string();
    }

private:
    testsupport::temp_folder served_{"qm-ftp-silent"};
    std::unique_ptr<testsupport::ftp_server> server_;
};

enum class protocol { webdav, ftp };

// How the server falls silent and comes back: its answers lost on the way (connections open), or
// the requests held on the way and delivered late, as to a server that stalls and resumes.
struct silence {
    const char* name;
    void (*begin)(tcp_relay&);
    void (*end)(tcp_relay&);
};
const silence silences[] = {
    {"answers_lost", [](tcp_relay& r) { r.set_mode(tcp_relay::mode::silent); },
     [](tcp_relay& r) { r.set_mode(tcp_relay::mode::pass); }},
    {"requests_held", [](tcp_relay& r) { r.hold_after(0); }, [](tcp_relay& r) { r.release(); }},
};

class SilentServer : public testing::TestWithParam<std::tuple<protocol, std::size_t>> {
protected:
    void SetUp() override
    {
        if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty())
            GTEST_SKIP() << missing;
        try {
            if (std::get<0>(GetParam()) == protocol::webdav) {
                if (!testsupport::dav_server::installed(testsupport::dav_server::kind::apache))
                    GTEST_SKIP() << "Apache with mod_dav is not installed";
                site_ = std::make_unique<dav_site>();
            } else {
                site_ = std::make_unique<ftp_site>();
            }
        } catch (const std::exception& e) {
            GTEST_SKIP() << "server: " << e.what();
        }
        host_ = std::make_unique<testsupport::quillmap_drive_host>();
        ASSERT_EQ(host_->restart_with({{"DriverRequestTimeout", timeout_seconds}, {"FolderContentsOutdateTime", outdate_ms}}),
                  ResultOk);
        relay_ = std::make_unique<tcp_relay>(site_->port());
        drive_ = host_->root() / "mnt/drive";
        ASSERT_EQ(site_->mount(*host_, drive_, relay_->port()), ResultOk);
    }

    void TearDown() override
    {
        // The server back, so that the drive's unmount finds it.
        if (relay_) silence_.end(*relay_);
        host_.reset();
        relay_.reset();
        site_.reset();
    }

    std::string log() const { return testsupport::read_file(host_->root() / "var/log/qmsvc.log"); }
    std::string log_tail() const
    {
        const std::string text = log();
        return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    }

    // Once the relay passes the server's answers again, a file the drive never read reads whole
    // within a minute, with nothing remounted.
    void expect_fresh_read(const std::string& rel)
    {
        silence_.end(*relay_);
        const auto back = clock_type::now();
        std::optional<program_end> read;
        while (clock_type::now() - back < 60s) {
            read = run_program([&] { return testsupport::read_call(drive_ / rel, uncached_text); }, {.limit = 30s});
            if (read && read->error == 0) break;
            std::this_thread::sleep_for(500ms);
        }
        ASSERT_TRUE(read.has_value()) << "a read hung after the server came back";
        EXPECT_EQ(read->error, 0) << std::strerror(read->error) << "\n" << log_tail();
        std::printf("fresh read of %s: %lld ms after the server came back\n", rel.c_str(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - back).count()));
    }

    const silence& silence_ = silences[std::get<1>(GetParam())];
    std::unique_ptr<site> site_;
    std::unique_ptr<testsupport::quillmap_drive_host> host_;
    std::unique_ptr<tcp_relay> relay_;
    fs::path drive_;
};

TEST_P(SilentServer, CallsEndAtOnceWhileItIsSilentAndTheDriveServesAgainOnceItAnswers)
{
    // What the drive saw while the server answered: every folder's name, the listed folder's
    // entries, and one file's bytes.
    ASSERT_EQ(testsupport::list_call(drive_, true), 0) << std::strerror(errno);
    ASSERT_EQ(testsupport::list_call(drive_ / "listed", true), 0) << std::strerror(errno);
    ASSERT_EQ(testsupport::read_call(drive_ / "listed/cached.txt", cached_text), 0) << std::strerror(errno);
    const std::vector<std::string> listed_names = {"a.txt", "cached.txt"};

    silence_.begin(*relay_);
    const auto silent_since = clock_type::now();
    // Past the listings' lifetime: every folder asks the server again.
    std::this_thread::sleep_for(std::chrono::milliseconds(outdate_ms + 200));

    // The first call waits for the server, at most the driver's deadline.
    const auto first = run_program([&] { return testsupport::stat_call(drive_ / "first/a.txt"); }, {.limit = 120s});
    ASSERT_TRUE(first.has_value()) << "stat hung on the drive";
    EXPECT_EQ(first->error, EIO) << std::strerror(first->error);
    EXPECT_LT(first->took, std::chrono::seconds(timeout_seconds) + 15s);
    std::printf("first stat with the server silent: %s after %lld ms\n", std::strerror(first->error),
                static_cast<long long>(first->took.count()));

    // From now on the drive knows: each call ends at once with what the drive has.
    struct quick_call {
        const char* what;
        std::function<int()> call;
        int error;  // 0: it works from what the drive kept
    };
    const quick_call calls[] = {
        {"stat of a name never listed", [&] { return testsupport::stat_call(drive_ / "later/a.txt"); }, EIO},
        {"ls -la of a listed folder", [&] { return testsupport::list_call(drive_ / "listed", true); }, 0},
        {"cat of an uncached file", [&] { return testsupport::read_call(drive_ / "listed/a.txt", uncached_text); }, EIO},
        {"cat of a cached file", [&] { return testsupport::read_call(drive_ / "listed/cached.txt", cached_text); }, 0},
        {"write of a new file", [&] { return testsupport::write_call(drive_ / "listed/new.txt", written_text); }, 0},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : calls) {
            SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
            const auto end = run_program(c.call, {.limit = 120s});
            ASSERT_TRUE(end.has_value()) << "a program hung on the drive";
            EXPECT_EQ(end->error, c.error) << std::strerror(end->error);
            EXPECT_LT(end->took, quick);
            std::printf("%s with the server marked silent: %s after %lld ms\n", c.what,
                        end->error == 0 ? "ok" : std::strerror(end->error), static_cast<long long>(end->took.count()));
        }
    }
    const auto listed = testsupport::list_in_child(drive_ / "listed", 30s);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->names, (std::vector<std::string>{"a.txt", "cached.txt", "new.txt"}))
        << "the listed folder does not show what it last saw";

    // The written file's upload waits out a long silence instead of being given up.
    std::this_thread::sleep_for(long_silence - (clock_type::now() - silent_since));
    expect_fresh_read("fresh/a.txt");
    bool arrived = false;
    for (const auto until = clock_type::now() + 60s; !arrived && clock_type::now() < until; std::this_thread::sleep_for(500ms))
        arrived = site_->server_text("listed/new.txt") == written_text;
    EXPECT_TRUE(arrived) << "the file written while the server was silent never reached it\n" << log_tail();

    // Silent again: a program waiting on the drive ends at once on Ctrl+C, and the drive is marked
    // again once the wait has run out.
    silence_.begin(*relay_);
    std::this_thread::sleep_for(std::chrono::milliseconds(outdate_ms + 200));
    const auto interrupted = run_program([&] { return testsupport::read_call(drive_ / "ctrl-c/a.txt", uncached_text); },
                                         {.signal = SIGINT,
                                          .ready = [t0 = clock_type::now()] { return clock_type::now() - t0 > 1s; },
                                          .limit = 120s});
    ASSERT_TRUE(interrupted.has_value()) << "a program hung on the drive";
    EXPECT_EQ(interrupted->signal, SIGINT);
    EXPECT_LT(interrupted->took, 1s) << "the program outlived Ctrl+C";
    std::printf("cat with the server silent, Ctrl+C: ended %lld ms after the signal\n",
                static_cast<long long>(interrupted->took.count()));
    std::optional<program_end> marked;
    for (const auto until = clock_type::now() + std::chrono::seconds(timeout_seconds) + 30s; clock_type::now() < until;) {
        marked = run_program([&] { return testsupport::stat_call(drive_ / "again/a.txt"); }, {.limit = 120s});
        if (!marked || marked->took < quick) break;
    }
    ASSERT_TRUE(marked.has_value()) << "stat hung on the drive";
    EXPECT_EQ(marked->error, EIO) << std::strerror(marked->error);
    EXPECT_LT(marked->took, quick) << "the drive was not marked unreachable a second time";
    expect_fresh_read("back/a.txt");

    // Each change of state once in the log, however many calls met it.
    const std::string text = log();
    EXPECT_EQ(testsupport::count_in(text, went_silent), 2u) << log_tail();
    EXPECT_EQ(testsupport::count_in(text, came_back), 2u) << log_tail();
    EXPECT_EQ(testsupport::count_in(text, "could not be replayed"), 0u) << log_tail();
}

INSTANTIATE_TEST_SUITE_P(Servers, SilentServer,
                         testing::Combine(testing::Values(protocol::webdav, protocol::ftp),
                                          testing::Range(std::size_t{0}, std::size(silences))),
                         [](const testing::TestParamInfo<SilentServer::ParamType>& i) {
                             return std::string(std::get<0>(i.param) == protocol::webdav ? "WebDAV_Apache_"
                                                                                          : "FTP_vsftpd_") +
                                    silences[std::get<1>(i.param)].name;
                         });

}  // namespace
