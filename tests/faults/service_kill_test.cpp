// The service killed (SIGKILL, as a crash) while its drives hold data a program was told it wrote
// and the server has not received: files closed, synced with fsync and still being written, on a
// drive remembered for start-up and on one that is not, to Apache mod_dav and vsftpd through a slow
// line. The driver ends with its service and frees its mounts. When the service starts again, the
// remembered drive comes back and its files reach the server (or, where the server's copy is no
// longer the one they were based on, the owner's recovery folder); the other drive's files wait
// whole in the recovery folder. Each is named in the log.

#include "api/qmapi.h"
#include "platform/registry.hpp"
#include "service/ground/settings.hpp"
#include "tests/drive/quillmap_drive.hpp"
#include "tests/support/dav_server.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/tcp_relay.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class backend { apache, vsftpd };

const char* backend_name(backend b) { return b == backend::apache ? "apache" : "vsftpd"; }

// Slow enough that no upload ends before the kill, fast enough for the deliveries after it.
constexpr std::uint32_t slow_rate = 64u << 10;
constexpr char remembered = 'R';
// What the issue allows for the data to turn up after the restart.
constexpr auto settle_limit = 120s;

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return cond();
}

// How a program left each file when the service died.
struct written {
    const char* name;
    std::size_t size;
    enum { closed, synced, open } state;
};
constexpr written files[] = {
    { "closed.bin", 512u << 10, written::closed },
    { "synced.bin", 300u << 10, written::synced },
    { "open.bin", 200u << 10, written::open },
};

class ServiceKill : public testing::TestWithParam<backend> {
protected:
    void SetUp() override
    {
        if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty())
            GTEST_SKIP() << missing;
        if (GetParam() == backend::apache && !testsupport::dav_server::installed(testsupport::dav_server::kind::apache))
            GTEST_SKIP() << "Apache with mod_dav is not installed";
        host_ = std::make_unique<testsupport::quillmap_drive_host>();
        if (GetParam() == backend::apache) {
            dav_ = std::make_unique<testsupport::dav_server>(testsupport::dav_server::kind::apache);
            site_ = dav_->root();
            relay_ = std::make_unique<testsupport::tcp_relay>(dav_->port());
            relay_->limit_rate(slow_rate);
        } else {
            fs::create_directories(dir_.path / "site");
            testsupport::ftp_server_options options { testsupport::ftp_server_kind::vsftpd, dir_.path / "site" };
            options.max_rate = slow_rate;
            ftp_ = std::make_unique<testsupport::ftp_server>(options);
            site_ = ftp_->root();
            relay_ = std::make_unique<testsupport::tcp_relay>(ftp_->port());
        }
    }

    void TearDown() override
    {
        host_.reset();
        relay_.reset();
        ftp_.reset();
        dav_.reset();
    }

    int mount(const fs::path& point)
    {
        if (dav_) {
            const std::string url = "http://127.0.0.1:" + std::to_string(relay_->port()) + "/";
            return host_->mount_dav(point, url, dav_->user(), dav_->password());
        }
        const std::string url = "ftp://127.0.0.1:" + std::to_string(relay_->port()) + "/";
        return host_->mount_ftp(point, testsupport::ftp_site { url, ftp_->account().name, ftp_->account().password });
    }

    std::string bytes_of(const written& w, const std::string& folder) const
    {
        return testsupport::random_bytes(w.size, static_cast<unsigned>(w.size + folder.size() + w.state));
    }

    // Writes every file into folder (on the drive at `drive`); the descriptors left open.
    void write_all(const fs::path& drive, const std::string& folder)
    {
        for (const written& w : files) {
            const fs::path p = drive / folder / w.name;
            const std::string data = bytes_of(w, folder);
            const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0) << p;
            ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << p;
            if (w.state == written::synced) {
                ASSERT_EQ(::fsync(fd), 0) << p;
            }
            if (w.state == written::closed) {
                ASSERT_EQ(::close(fd), 0) << p;
            } else {
                left_open_.push_back(fd);
            }
        }
    }

    // Every file kept for root (the owner of these drives), by its path below root's folder.
    std::map<std::string, std::string> recovered() const
    {
        std::map<std::string, std::string> kept;
        const fs::path owner = host_->root() / "var/lib/quillmap/recovered/0";
        std::error_code ec;
        for (fs::recursive_directory_iterator it(owner, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file())
                kept[it->path().lexically_relative(owner).string()] = testsupport::read_file(it->path());
        return kept;
    }

    // Whether some file kept under drive_folder for remote has exactly these bytes.
    bool kept_as(const std::string& drive_folder, const std::string& remote, const std::string& data) const
    {
        for (const auto& [name, bytes] : recovered())
            if (name.starts_with(drive_folder + "/" + remote + ".") && bytes == data) return true;
        return false;
    }

    bool on_server(const std::string& remote, const std::string& data) const
    {
        const fs::path p = site_ / remote;
        std::error_code ec;
        return fs::is_regular_file(p, ec) && fs::file_size(p, ec) == data.size() && testsupport::read_file(p) == data;
    }

    std::string service_log() const { return testsupport::read_file(host_->root() / "var/log/qmsvc.log"); }

    testsupport::temp_folder dir_ { "qm-kill" };
    std::unique_ptr<testsupport::dav_server> dav_;
    std::unique_ptr<testsupport::ftp_server> ftp_;
    std::unique_ptr<testsupport::tcp_relay> relay_;
    std::unique_ptr<testsupport::quillmap_drive_host> host_;
    fs::path site_;
    std::vector<int> left_open_;
};

TEST_P(ServiceKill, WhatProgramsWroteReachesTheServerOrTheRecoveryFolderAfterARestart)
{
    const fs::path folder_drive = host_->root() / "mnt" / backend_name(GetParam());
    ASSERT_EQ(mount(fs::path(std::string(1, remembered))), ResultOk);
    ASSERT_EQ(SetDriveAutoMount(std::string(1, remembered).c_str(), 1), ResultOk);
    ASSERT_EQ(mount(folder_drive), ResultOk);
    const fs::path letter = host_->letter_link(remembered);
    // Made through the drives, so the server's user owns them.
    ASSERT_TRUE(fs::create_directory(letter / "r"));
    ASSERT_TRUE(fs::create_directory(folder_drive / "f"));
    ASSERT_TRUE(eventually([&] { return fs::is_directory(site_ / "r") && fs::is_directory(site_ / "f"); }, 30s));
    write_all(letter, "r");
    write_all(folder_drive, "f");
    const fs::path letter_volume = fs::read_symlink(letter);

    const pid_t driver = host_->driver_pid();
    ASSERT_GT(driver, 0);
    host_->kill_service();
    EXPECT_TRUE(eventually([&] { return host_->driver_pid() == 0; }, 15s)) << "the driver runs on without its service";
    EXPECT_TRUE(eventually([&] {
        return !testsupport::is_mount_point(folder_drive) && !testsupport::is_mount_point(letter_volume);
    }, 15s)) << "the driver's mounts stay";
    for (int fd : left_open_) ::close(fd);
    left_open_.clear();

    // The line is fast again for what the restart delivers (vsftpd keeps its rate).
    relay_->limit_rate(0);
    ASSERT_EQ(host_->start_service(), ResultOk);

    std::string drive_folder = folder_drive.string().substr(1);
    for (char& c : drive_folder)
        if (c == '/') c = '_';
    for (const written& w : files) {
        const std::string r = std::string("r/") + w.name;
        const std::string f = std::string("f/") + w.name;
        const std::string r_data = bytes_of(w, "r");
        const std::string f_data = bytes_of(w, "f");
        // The remembered drive's files go to the server. The one whose upload the kill cut left
        // something there (a piece of it, or a file the server made for it): not the copy it was
        // based on, so it waits for its owner instead.
        EXPECT_TRUE(eventually([&] {
            return on_server(r, r_data) || (w.state == written::closed && kept_as(std::string(1, remembered), r, r_data));
        }, settle_limit)) << r << " reached neither the server nor the recovery folder\n" << service_log();
        EXPECT_TRUE(eventually([&] { return kept_as(drive_folder, f, f_data); }, settle_limit))
            << f << " is not in the recovery folder\n" << service_log();
        // Bytes of a cut upload already in the line's buffers may still complete it; the others
        // never started.
        if (w.state != written::closed) {
            EXPECT_FALSE(on_server(f, f_data)) << "the other drive did not come back";
        }
        const std::string log = service_log();
        EXPECT_NE(log.find("/" + r), std::string::npos) << "the log names " << r;
        EXPECT_NE(log.find("Data that did not reach the server kept in " + (host_->root() / "var/lib/quillmap/recovered/0" / drive_folder / f).string()), std::string::npos) << "the log names " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServiceKill, testing::Values(backend::apache, backend::vsftpd),
                         [](const testing::TestParamInfo<backend>& info) { return backend_name(info.param); });

} // namespace
