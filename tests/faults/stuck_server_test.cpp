// A server that stops answering, or trickles, under a mounted drive (real service, driver and client
// library). Apache mod_dav behind a relay that stops passing requests on: stat, ls, rm, mv and cat
// each end within the driver's deadline for every kernel request they make, a program waiting on the
// drive ends at once on Ctrl+C or SIGTERM, and the drive serves again once the server is back. A
// scripted FTP server that trickles a listing: the service gives the listing up once the driver has
// answered, rather than reading on for nobody.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "api/qmapi.h"
#include "platform/registry.hpp"
#include "tests/support/tcp_relay.hpp"
#include "service/remote/tests/fake_ftp_server.hpp"
#include "tests/drive/quillmap_drive.hpp"
#include "tests/support/dav_server.hpp"
#include "tests/support/file_calls.hpp"
#include "tests/support/program_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::dav_server;
using testsupport::program_end;
using testsupport::run_program;
using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t timeout_seconds = 3;

// The driver's deadline, read by the driver and the service when the first drive mounts.
void set_driver_timeout()
{
    auto key = platform::registry_key::create(platform::registry_hive::local_machine, "SOFTWARE\\Tessaline Inc\\Quillmap");
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set_dword("DriverRequestTimeout", timeout_seconds));
}

int read_of(const fs::path& p)
{
    const int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    char buf[64];
    return static_cast<int>(::read(fd, buf, sizeof buf));
}

class StuckServer : public testing::Test {
protected:
    void SetUp() override
    {
        if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty()) GTEST_SKIP() << missing;
        if (!dav_server::installed(dav_server::kind::apache)) GTEST_SKIP() << "Apache with mod_dav is not installed";
        server_ = std::make_unique<dav_server>(dav_server::kind::apache);
        // A folder of its own for each program, so that none finds what an earlier one left
        // behind in the drive's tree.
        for (const char* folder : {"stat", "ls", "rm", "mv", "cat", "ctrl-c", "sigterm", "fresh"}) {
            server_->make_folder(std::string("site/") + folder);
            server_->write_file(std::string("site/") + folder + "/a.txt", content_);
        }
        server_->hand_over();
        host_ = std::make_unique<testsupport::quillmap_drive_host>();
        set_driver_timeout();
        relay_ = std::make_unique<testsupport::tcp_relay>(server_->port());
        drive_ = host_->root() / "mnt/dav";
        const std::string url = "http://127.0.0.1:" + std::to_string(relay_->port()) + "/site/";
        ASSERT_EQ(host_->mount_dav(drive_, url, server_->user(), server_->password()), ResultOk);
    }

    void TearDown() override
    {
        // The server back, so that the drive's unmount finds it.
        if (relay_) {
            relay_->stop();
            relay_->start();
        }
        host_.reset();
        relay_.reset();
    }

    const std::string content_ = "on the server";
    std::unique_ptr<dav_server> server_;
    std::unique_ptr<testsupport::quillmap_drive_host> host_;
    std::unique_ptr<testsupport::tcp_relay> relay_;
    fs::path drive_;
};

TEST_F(StuckServer, ProgramsEndWithinTheDeadlineOrAtOnceWhenInterruptedAndTheDriveServesOnceItIsBack)
{
    // The drive's folders are known; what is in them is not.
    ASSERT_EQ(testsupport::list_call(drive_), 0);
    relay_->hold_after(0);  // from now on no request reaches the server; connections stay open
    const auto deadline = std::chrono::seconds(timeout_seconds);

    // A program waiting on the drive, interrupted as a user would: the first calls, made before the
    // first wait has run out and the drive knows its server does not answer.
    struct interrupted_call {
        const char* what;
        std::function<int()> call;
        int sig;
    };
    const interrupted_call interrupted[] = {
        {"cat, Ctrl+C", [&] { return read_of(drive_ / "ctrl-c/a.txt"); }, SIGINT},
        {"stat, SIGTERM", [&] { return testsupport::stat_call(drive_ / "sigterm/a.txt"); }, SIGTERM},
    };
    for (const auto& c : interrupted) {
        SCOPED_TRACE(c.what);
        // It waits for the server by then.
        const auto end = run_program(c.call, {.signal = c.sig,
                                              .ready = [t0 = clock_type::now()] { return clock_type::now() - t0 > 500ms; },
                                              .limit = 120s});
        ASSERT_TRUE(end.has_value()) << "a program hung on the drive";
        EXPECT_EQ(end->signal, c.sig);
        EXPECT_LT(end->took, 1s) << "the program outlived the signal";
        std::printf("%s: ended %lld ms after the signal\n", c.what, static_cast<long long>(end->took.count()));
    }

    // Each call, and the kernel requests it makes that may wait for the server (by now the drive
    // knows it does not answer, and most end at once).
    struct bounded_call {
        const char* what;
        std::function<int()> call;
        int kernel_requests;
    };
    const bounded_call calls[] = {
        {"stat", [&] { return testsupport::stat_call(drive_ / "stat/a.txt"); }, 2},
        {"ls", [&] { return testsupport::list_call(drive_ / "ls"); }, 3},
        {"rm", [&] { return ::unlink((drive_ / "rm/a.txt").c_str()); }, 3},
        {"mv", [&] { return ::rename((drive_ / "mv/a.txt").c_str(), (drive_ / "mv/b.txt").c_str()); }, 4},
        {"cat", [&] { return read_of(drive_ / "cat/a.txt"); }, 4},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        const auto bound = deadline * c.kernel_requests + 2s;
        const auto end = run_program(c.call, {.limit = 120s});
        ASSERT_TRUE(end.has_value()) << "a program hung on the drive";
        EXPECT_NE(end->error, 0) << "success reported with no server behind the drive";
        EXPECT_LT(end->took, bound);
        std::printf("%s with the server silent: %s after %lld ms\n", c.what, std::strerror(end->error),
                    static_cast<long long>(end->took.count()));
    }

    // The server back: the same drive serves again.
    relay_->stop();
    relay_->start();
    std::optional<program_end> read;
    for (auto until = clock_type::now() + 60s; clock_type::now() < until; std::this_thread::sleep_for(500ms)) {
        read = run_program([&] {
            const int n = read_of(drive_ / "fresh/a.txt");
            if (n >= 0 && n != static_cast<int>(content_.size())) errno = EIO;
            return n == static_cast<int>(content_.size()) ? 0 : -1;
        });
        if (read && read->error == 0) break;
    }
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->error, 0) << std::strerror(read->error);
}

// One listing line every 100 ms, for as long as the client reads.
fake_ftp_server::source_maker trickle()
{
    return [] {
        return [n = 0](std::string& chunk) mutable {
            std::this_thread::sleep_for(100ms);
            chunk = "-rw-r--r-- 1 u g 5 Mar  3  2004 file" + std::to_string(n++) + "\r\n";
            return true;
        };
    };
}

TEST(StuckFtpServer, AListingNobodyWaitsForIsGivenUpSoonAfterTheDeadline)
{
    if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty()) GTEST_SKIP() << missing;
    fake_ftp_server ftp(0);
    ftp.set_folder_listing("/", [] {
        return [done = false](std::string& chunk) mutable {
            chunk = "drwxr-xr-x 2 u g 0 Mar  3  2004 slow\r\n";
            return !std::exchange(done, true);
        };
    });
    ftp.set_folder_listing("/slow", trickle());
    testsupport::quillmap_drive_host host;
    set_driver_timeout();
    const fs::path drive = host.root() / "mnt/ftp";
    ASSERT_EQ(host.mount_ftp(drive, {"ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/", "u", "p"}), ResultOk);
    ASSERT_EQ(testsupport::list_call(drive), 0);

    const auto end = run_program([&] { return testsupport::list_call(drive / "slow"); }, {.limit = 120s});
    ASSERT_TRUE(end.has_value()) << "a program hung on the drive";
    EXPECT_NE(end->error, 0) << "an endless listing reported as listed";
    EXPECT_LT(end->took, std::chrono::seconds(timeout_seconds) * 3 + 2s);

    // Soon after the driver's answer, nothing more of the listing is read.
    std::this_thread::sleep_for(3s);
    const auto streamed = ftp.streamed();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(ftp.streamed(), streamed) << "the service still reads a listing nobody waits for";
    std::printf("ls of a trickling listing: %s after %lld ms; %llu listing bytes read in all\n",
                std::strerror(end->error), static_cast<long long>(end->took.count()),
                static_cast<unsigned long long>(ftp.streamed()));
}

}  // namespace
