// Hostile servers against the real service: scripted FTP and WebDAV servers on 127.0.0.1 send a
// 2 GB listing, a 2 GB multistatus answer, a 1 MB name and an endless reply line, each streamed
// (nothing holds 2 GB). What must hold: the service's resident memory stays under 200 MiB, those
// listings fail (or skip the bad name) instead of hanging, and a drive on a real server (Apache
// mod_dav) keeps serving reads all the while. Each kind is met twice: by a drive mounted on the
// hostile server, and by drives mounted on good servers (vsftpd, Apache) switched to it afterwards.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/remote/tests/fake_ftp_server.hpp"
#include "service/remote/tests/fake_http_server.hpp"
#include "api/qmapi.h"
#include "tests/drive/quillmap_drive.hpp"
#include "tests/support/child_calls.hpp"
#include "tests/support/dav_server.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/tcp_relay.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::dav_server;
using testsupport::list_in_child;

// Reads the whole file in a child process; true when it came back with exactly want.
bool read_in_child(const fs::path& path, const std::string& want)
{
    const auto got = testsupport::read_in_child(path, std::chrono::seconds(30));
    return got && got->error == 0 && got->bytes == want;
}

constexpr std::uint64_t two_gb = 2ull << 30;
constexpr std::uint64_t rss_bound = 200ull << 20;

// Resident bytes of a process, from /proc (0 when it is gone).
std::uint64_t resident_bytes(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Chunks of listing lines until total bytes went out.
fake_ftp_server::source_maker ftp_lines(std::uint64_t total)
{
    return [total] {
        return [total, sent = std::uint64_t(0), n = 0](std::string& chunk) mutable {
            if (sent >= total) return false;
            chunk.clear();
            while (chunk.size() < 65536)
                chunk += "-rw-r--r-- 1 user group 1234 Mar  3  2004 file" + std::to_string(n++) + "\r\n";
            sent += chunk.size();
            return true;
        };
    };
}

fake_ftp_server::source_maker text_once(std::string text)
{
    return [text] {
        return [text, done = false](std::string& chunk) mutable {
            if (done) return false;
            chunk = text;
            done = true;
            return true;
        };
    };
}

std::string dav_response(const std::string& href, bool folder)
{
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" +
           (folder ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:getcontentlength>5</D:getcontentlength>") +
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

const std::string multistatus_head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";

// The scripted WebDAV server: the site lists one folder, "big", whose listing is 2 GB long.
bool hostile_dav(const fake_http_server::request& req, int fd)
{
    if (req.method != "PROPFIND") {
        fake_http_server::send_all(fd, fake_http_server::response(404, "Not Found", ""));
        return true;
    }
    if (req.target != "/site/big/") {
        const std::string body =
            multistatus_head + dav_response("/site/", true) + dav_response("/site/big/", true) + "</D:multistatus>";
        fake_http_server::send_all(
            fd, fake_http_server::response(207, "Multi-Status", body, "Content-Type: application/xml\r\n"));
        return true;
    }
    fake_http_server::send_all(fd, "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nConnection: close\r\n\r\n" +
                                       multistatus_head + dav_response("/site/big/", true));
    std::uint64_t sent = 0;
    for (int n = 0; sent < two_gb;) {
        std::string chunk;
        while (chunk.size() < 65536) chunk += dav_response("/site/big/file" + std::to_string(n++), false);
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
        sent += chunk.size();
    }
    return false;
}

class HostileServers : public testing::Test {
protected:
    void SetUp() override
    {
        if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty()) GTEST_SKIP() << missing;
        if (!dav_server::installed(dav_server::kind::apache)) GTEST_SKIP() << "Apache with mod_dav is not installed";
        real_ = std::make_unique<dav_server>(dav_server::kind::apache);
        real_->make_folder("site");
        real_->write_file("site/hello.txt", hello_);
        real_->hand_over();
        host_ = std::make_unique<testsupport::quillmap_drive_host>();
    }

    const std::string hello_ = "hello from a well-behaved server";
    std::unique_ptr<dav_server> real_;
    std::unique_ptr<testsupport::quillmap_drive_host> host_;
};

// The hostile kinds on one scripted FTP server: "big" lists 2 GB, "longname" holds a 1 MB name
// between two good ones, and "endless" answers CWD with one reply line without end.
void script_hostile_ftp(fake_ftp_server& ftp)
{
    ftp.set_folder_listing("/", text_once("drwxr-xr-x 2 u g 0 Mar 3 2004 big\r\n"
                                          "drwxr-xr-x 2 u g 0 Mar 3 2004 longname\r\n"
                                          "drwxr-xr-x 2 u g 0 Mar 3 2004 endless\r\n"));
    ftp.set_folder_listing("/big", ftp_lines(two_gb));
    ftp.set_folder_listing("/longname", text_once("-rw-r--r-- 1 u g 5 Mar 3 2004 before\r\n"
                                                  "-rw-r--r-- 1 u g 5 Mar 3 2004 " + std::string(1 << 20, 'n') +
                                                  "\r\n-rw-r--r-- 1 u g 5 Mar 3 2004 after\r\n"));
    ftp.set_cwd_stream("/endless", [] {
        return [](std::string& chunk) {
            chunk.assign(65536, 'e');  // one reply line without end
            return true;
        };
    });
}

// While hostile listings run: the service's resident memory is sampled, and a drive on a good
// server read over and over.
class watch {
public:
    watch(pid_t service, fs::path good_file, std::string want)
        : sampler_([this, service] {
              while (!stop_) {
                  peak = std::max<std::uint64_t>(peak, resident_bytes(service));
                  std::this_thread::sleep_for(20ms);
              }
          }),
          reader_([this, good_file = std::move(good_file), want = std::move(want)] {
              while (!stop_) (read_in_child(good_file, want) ? good_reads : bad_reads)++;
          })
    {
    }
    ~watch() { end(); }

    void end()
    {
        stop_ = true;
        if (sampler_.joinable()) sampler_.join();
        if (reader_.joinable()) reader_.join();
    }

    std::atomic<std::uint64_t> peak{0};
    std::atomic<int> good_reads{0}, bad_reads{0};

private:
    std::atomic<bool> stop_{false};
    std::thread sampler_;
    std::thread reader_;
};

void expect_bounded(watch& w, const fake_ftp_server& ftp)
{
    EXPECT_GT(w.good_reads.load(), 0);
    EXPECT_EQ(w.bad_reads.load(), 0);
    EXPECT_LT(w.peak.load(), rss_bound) << "resident memory of the service";
    EXPECT_LT(ftp.streamed(), two_gb) << "the service read the whole hostile listing";
}

TEST_F(HostileServers, HugeListingsNamesAndLinesFailWithinBoundsWhileAnotherDriveServes)
{
    fake_ftp_server ftp(0);
    script_hostile_ftp(ftp);
    fake_http_server dav("127.0.0.1", 0, [](const auto& req, int fd, fake_http_server&) { return hostile_dav(req, fd); });

    const fs::path good = host_->root() / "mnt/good";
    const fs::path ftp_drive = host_->root() / "mnt/ftp";
    const fs::path dav_drive = host_->root() / "mnt/dav";
    ASSERT_EQ(host_->mount_dav(good, *real_, "/site/"), ResultOk);
    ASSERT_EQ(host_->mount_ftp(ftp_drive, {"ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/", "u", "p"}), ResultOk);
    ASSERT_EQ(host_->mount_dav(dav_drive, "http://127.0.0.1:" + std::to_string(dav.port()) + "/site/", "u", "p"),
              ResultOk);
    const pid_t service = host_->service_pid();
    ASSERT_NE(service, 0);

    watch w(service, good / "hello.txt", hello_);
    // Each hostile listing ends with an error; a bad name is skipped alone.
    std::vector<std::uint64_t> peaks;  // after each listing, for the report
    const auto big_ftp = list_in_child(ftp_drive / "big");
    peaks.push_back(w.peak);
    const auto big_dav = list_in_child(dav_drive / "big");
    peaks.push_back(w.peak);
    const auto long_name = list_in_child(ftp_drive / "longname");
    const auto endless = list_in_child(ftp_drive / "endless");
    w.end();

    // A folder never listed before has nothing to show: its failed listing is an error, never an
    // empty folder.
    for (const auto* l : {&big_ftp, &big_dav, &endless}) {
        ASSERT_TRUE(l->has_value()) << "a hostile listing hung its caller";
        EXPECT_EQ((*l)->error, EIO) << (*l)->names.size() << " entries of a listing that must fail";
        EXPECT_TRUE((*l)->names.empty());
    }
    ASSERT_TRUE(long_name.has_value());
    EXPECT_EQ(long_name->error, 0);
    EXPECT_EQ(long_name->names, (std::vector<std::string>{"after", "before"}));

    expect_bounded(w, ftp);
    std::printf("peak resident memory %llu MiB (%llu after the FTP listing, %llu after the WebDAV one); %d reads of "
                "the good drive meanwhile\n",
                static_cast<unsigned long long>(w.peak.load() >> 20), static_cast<unsigned long long>(peaks[0] >> 20),
                static_cast<unsigned long long>(peaks[1] >> 20), w.good_reads.load());
}

// The same kinds met by drives mounted on good servers (vsftpd and Apache behind relays) that are
// switched to the hostile ones once the drives listed their folders: past the listing lifetime a
// folder keeps what it showed or answers EIO, never an empty folder; a folder the hostile server
// lists with a bad name shows the rest of what it sent.
TEST_F(HostileServers, SwitchedAfterMountFoldersKeepWhatTheyShowed)
{
    constexpr std::uint32_t outdate_ms = 1000;
    ASSERT_EQ(host_->restart_with({{"FolderContentsOutdateTime", outdate_ms}}), ResultOk);

    testsupport::temp_folder served("qm-hostile-ftp");
    for (const char* folder : {"big", "longname", "endless"}) {
        fs::create_directories(served.path / folder);
        std::ofstream(served.path / folder / "seen.txt") << "seen";
    }
    std::unique_ptr<testsupport::ftp_server> vsftpd;
    try {
        vsftpd = std::make_unique<testsupport::ftp_server>(
            testsupport::ftp_server_options{testsupport::ftp_server_kind::vsftpd, served.path, true, true});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "vsftpd: " << e.what();
    }
    real_->make_folder("site/big");
    real_->write_file("site/big/seen.txt", "seen");
    testsupport::tcp_relay ftp_relay(vsftpd->port());
    testsupport::tcp_relay dav_relay(real_->port());

    const fs::path good = host_->root() / "mnt/good";
    const fs::path ftp_drive = host_->root() / "mnt/ftp";
    const fs::path dav_drive = host_->root() / "mnt/dav";
    ASSERT_EQ(host_->mount_dav(good, *real_, "/site/"), ResultOk);
    ASSERT_EQ(host_->mount_ftp(ftp_drive, {"ftp://127.0.0.1:" + std::to_string(ftp_relay.port()) + "/",
                                           vsftpd->account().name, vsftpd->account().password}),
              ResultOk);
    ASSERT_EQ(host_->mount_dav(dav_drive, "http://127.0.0.1:" + std::to_string(dav_relay.port()) + "/site/",
                               real_->user(), real_->password()),
              ResultOk);
    const std::vector<fs::path> folders = {ftp_drive / "big", ftp_drive / "longname", ftp_drive / "endless",
                                           dav_drive / "big"};
    for (const fs::path& f : folders) {
        const auto before = list_in_child(f);
        ASSERT_TRUE(before && before->error == 0) << f;
        ASSERT_EQ(before->names, std::vector<std::string>{"seen.txt"}) << f;
    }

    fake_ftp_server ftp(0);
    script_hostile_ftp(ftp);
    fake_http_server dav("127.0.0.1", 0, [](const auto& req, int fd, fake_http_server&) { return hostile_dav(req, fd); });
    ftp_relay.switch_to(ftp.port());
    dav_relay.switch_to(dav.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(outdate_ms + 500));

    const pid_t service = host_->service_pid();
    ASSERT_NE(service, 0);
    watch w(service, good / "hello.txt", hello_);
    std::vector<std::optional<testsupport::child_listing>> after;
    for (const fs::path& f : folders) after.push_back(list_in_child(f));
    w.end();

    for (std::size_t i = 0; i < folders.size(); ++i) {
        SCOPED_TRACE(folders[i].string());
        ASSERT_TRUE(after[i].has_value()) << "a hostile listing hung its caller";
        if (folders[i].filename() == "longname") {
            EXPECT_EQ(after[i]->error, 0);
            EXPECT_EQ(after[i]->names, (std::vector<std::string>{"after", "before"}));
        } else if (after[i]->error == 0) {
            EXPECT_EQ(after[i]->names, std::vector<std::string>{"seen.txt"}) << "a failed listing emptied the folder";
        } else {
            EXPECT_EQ(after[i]->error, EIO);
        }
    }
    expect_bounded(w, ftp);
    std::printf("peak resident memory %llu MiB; %d reads of the good drive meanwhile\n",
                static_cast<unsigned long long>(w.peak.load() >> 20), w.good_reads.load());
}

}  // namespace
