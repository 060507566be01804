// Faults around a mounted Quillmap WebDAV drive (real service, driver and client library, Apache
// mod_dav): the server going away during writes and coming back, the service stopped while uploads
// are still queued, the service killed, the driver killed. What holds in each: nothing a caller was
// told is written gets lost, no caller hangs, and the next mount works.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/qmapi.h"
#include "platform/unique_fd.hpp"
#include "tests/support/tcp_relay.hpp"
#include "tests/drive/quillmap_drive.hpp"
#include "tests/support/dav_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::dav_server;
using testsupport::is_mount_point;

std::string bytes_for(int n, std::size_t size)
{
    std::string b(size, '\0');
    std::mt19937 gen(static_cast<unsigned>(n));
    for (auto& c : b) c = static_cast<char>(gen());
    return b;
}

// Writes the whole file through open, write and close; 0 or the errno of the first failing call.
int write_whole(const fs::path& p, const std::string& bytes)
{
    platform::unique_fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return errno;
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) return errno;
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd.release()) == 0 ? 0 : errno;
}

template <class F> bool eventually(F condition, std::chrono::milliseconds limit)
{
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
        if (condition()) return true;
    return condition();
}

// Opens and reads path in a child process, as another program would; its errno (0 when the read
// worked), or nullopt when it did not finish within the limit (a hung caller; the child is killed).
std::optional<int> read_in_child(const fs::path& path, std::chrono::seconds limit = 10s)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) ::_exit(errno);
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        ::_exit(n < 0 ? errno : 0);
    }
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

class DriveFaults : public testing::Test {
protected:
    void SetUp() override
    {
        if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty()) GTEST_SKIP() << missing;
        if (!dav_server::installed(dav_server::kind::apache)) GTEST_SKIP() << "Apache with mod_dav is not installed";
        server_ = std::make_unique<dav_server>(dav_server::kind::apache);
        server_->make_folder("site");
        server_->write_file("site/hello.txt", "hello from the server");
        server_->hand_over();
        host_ = std::make_unique<testsupport::quillmap_drive_host>();
        drive_ = host_->root() / "mnt/dav";
    }

    void mount()
    {
        ASSERT_EQ(host_->mount_dav(drive_, *server_, "/site/"), ResultOk);
        ASSERT_TRUE(is_mount_point(drive_));
    }

    // Every file in expected is on the server with exactly these bytes.
    void expect_on_server(const std::map<std::string, std::string>& expected)
    {
        for (const auto& [name, bytes] : expected) {
            const fs::path p = server_->root() / "site" / name;
            ASSERT_TRUE(fs::exists(p)) << name << " never reached the server";
            EXPECT_EQ(fs::file_size(p), bytes.size()) << name;
            EXPECT_TRUE(server_->read_file("site/" + name) == bytes) << name << ": the server holds other bytes";
        }
    }

    std::unique_ptr<dav_server> server_;
    std::unique_ptr<testsupport::quillmap_drive_host> host_;
    fs::path drive_;
};

TEST_F(DriveFaults, ServerGoneDuringWritesLosesNothingOnceBack)
{
    testsupport::tcp_relay relay(server_->port());
    const std::string url = "http://127.0.0.1:" + std::to_string(relay.port()) + "/site/";
    ASSERT_EQ(host_->mount_dav(drive_, url, server_->user(), server_->password()), ResultOk);

    // A program writes files one after another; the server goes away after the tenth and comes
    // back on the same port three seconds later, whatever the writer is doing then.
    std::map<std::string, std::string> written;
    std::vector<std::string> refused;
    std::atomic<int> done { 0 };
    std::thread writer([&] {
        for (int i = 0; i < 20; ++i) {
            const std::string name = "f" + std::to_string(i);
            const std::string bytes = bytes_for(i, (64u << 10) * (1 + i % 4) + static_cast<unsigned>(i));
            if (int err = write_whole(drive_ / name, bytes); err == 0)
                written[name] = bytes;
            else
                refused.push_back(name + ": " + std::strerror(err));
            ++done;
        }
    });
    ASSERT_TRUE(eventually([&] { return done >= 10; }, 60s));
    relay.stop();  // every connection reset, the port closed
    std::this_thread::sleep_for(3s);
    relay.start();
    writer.join();

    EXPECT_GE(written.size(), 10u) << "writes before the outage must succeed";
    // What a caller was told is written is on the server once the unmount has answered.
    EXPECT_EQ(host_->unmount(drive_), ResultOk);
    expect_on_server(written);
    std::printf("%zu files written, %zu refused around the outage\n", written.size(), refused.size());
    for (const auto& r : refused) std::printf("  refused %s\n", r.c_str());
}

TEST_F(DriveFaults, StoppingTheServiceUploadsEveryQueuedChangeFirst)
{
    testsupport::tcp_relay relay(server_->port());
    const std::string url = "http://127.0.0.1:" + std::to_string(relay.port()) + "/site/";
    ASSERT_EQ(host_->mount_dav(drive_, url, server_->user(), server_->password()), ResultOk);
    std::map<std::string, std::string> written;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "small-" + std::to_string(i);
        written[name] = bytes_for(i, 4096 + static_cast<unsigned>(i));
        ASSERT_EQ(write_whole(drive_ / name, written[name]), 0) << name;
    }
    // With the server away, changes pile up in the drive's queue.
    relay.stop();
    std::thread writer([&] {
        std::string big = bytes_for(1000, 8u << 20);
        if (write_whole(drive_ / "big.bin", big) == 0) written["big.bin"] = big;
        if (::rename((drive_ / "small-0").c_str(), (drive_ / "renamed").c_str()) == 0) {
            written["renamed"] = written["small-0"];
            written.erase("small-0");
        }
    });
    std::this_thread::sleep_for(2s);
    relay.start();
    writer.join();
    std::size_t there = 0;
    for (const auto& [name, bytes] : written) there += server_->read_file("site/" + name) == bytes;
    std::printf("%zu of %zu files on the server when the stop was asked\n", there, written.size());

    host_->stop_service();
    EXPECT_FALSE(host_->service_running());
    EXPECT_FALSE(is_mount_point(drive_));
    expect_on_server(written);
    if (written.contains("renamed")) {
        EXPECT_FALSE(fs::exists(server_->root() / "site/small-0"));
    }
}

TEST_F(DriveFaults, AKilledServiceTakesItsVolumesAndCallersGetErrorsNotHangs)
{
    mount();
    ASSERT_EQ(write_whole(drive_ / "mine.txt", "written before the crash"), 0);
    const pid_t service = host_->service_pid();
    ASSERT_GT(service, 0);
    ASSERT_EQ(::kill(service, SIGKILL), 0);

    // A program reading a file the drive never fetched gets an error, at once.
    auto first = read_in_child(drive_ / "hello.txt");
    ASSERT_TRUE(first.has_value()) << "a reader hung on the drive of a dead service";
    EXPECT_NE(*first, 0) << "a read answered with no service behind the drive";
    std::printf("a reader got: %s\n", std::strerror(*first));
    EXPECT_TRUE(eventually([&] { return !is_mount_point(drive_); }, 15s)) << "the volume stays after the service died";
    auto later = read_in_child(drive_ / "mine.txt");
    ASSERT_TRUE(later.has_value()) << "a reader hung after the volume went";
    EXPECT_NE(*later, 0);
    // Nothing of the drive is left hanging: the driver still answers.
    const pid_t driver = host_->driver_pid();
    if (driver > 0) {
        EXPECT_EQ(::kill(driver, 0), 0);
    }
}

TEST_F(DriveFaults, AfterTheDriverIsKilledTheNextMountWorks)
{
    mount();
    const pid_t driver = host_->driver_pid();
    ASSERT_GT(driver, 0);
    ASSERT_EQ(::kill(driver, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return host_->driver_pid() != driver; }, 10s)) << "the driver's death went unseen";

    auto stale = read_in_child(drive_ / "hello.txt");
    ASSERT_TRUE(stale.has_value()) << "a reader hung on the volume of a dead driver";
    EXPECT_NE(*stale, 0);
    std::printf("a reader of the old volume got: %s\n", std::strerror(*stale));

    const fs::path again = host_->root() / "mnt/again";
    ASSERT_EQ(host_->mount_dav(again, *server_, "/site/"), ResultOk);
    ASSERT_TRUE(is_mount_point(again));
    EXPECT_EQ(read_in_child(again / "hello.txt"), std::optional<int>(0));
    ASSERT_EQ(write_whole(again / "after.txt", "after the restart"), 0);
    EXPECT_EQ(host_->unmount(again), ResultOk);
    EXPECT_EQ(server_->read_file("site/after.txt"), "after the restart");
}

// The unmount answers once the drive's last upload is on the server, also on the drive mounted after
// a driver restart, and also for a file closed just before (its cleanup may still be on its way).
TEST_F(DriveFaults, UnmountReturnsOnlyWhenEveryChangeIsOnTheServer)
{
    mount();
    const pid_t driver = host_->driver_pid();
    ASSERT_GT(driver, 0);
    ASSERT_EQ(::kill(driver, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return host_->driver_pid() != driver; }, 10s));
    const fs::path again = host_->root() / "mnt/again";
    ASSERT_EQ(host_->mount_dav(again, *server_, "/site/"), ResultOk);
    ASSERT_EQ(write_whole(again / "last.txt", "written just before the unmount"), 0);
    ASSERT_EQ(host_->unmount(again), ResultOk);
    EXPECT_EQ(server_->read_file("site/last.txt"), "written just before the unmount");
}

}  // namespace
