// Files uploaded while a program writes them, on mounted drives (real service, driver and client
// library; Apache mod_dav, nginx's DAV, lighttpd, vsftpd). A program that sets a file's size first
// and then writes it from the start finds the file on the server when its last write returns; a
// file written in order from empty goes up while it is written; any other
// order, and a server lost midway, still leave the exact bytes on the server once the drive is
// unmounted. Over a slow line a copy never waits on the line: the file goes up after its close.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/qmapi.h"
#include "platform/unique_fd.hpp"
#include "tests/support/tcp_relay.hpp"
#include "tests/drive/quillmap_drive.hpp"
#include "tests/support/dav_server.hpp"
#include "tests/support/ftp_restrictions.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/param_name.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/server_sockets.hpp"
#include "tests/support/slow_line.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::dav_server;
using testsupport::random_bytes;

std::string file_bytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int sh(const std::string& command)
{
    int st = std::system(("timeout 120 sh -c '" + command + "'").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string q(const fs::path& p)
{
    return "\"" + p.string() + "\"";
}

// A program's open file on the drive.
class drive_file {
public:
    explicit drive_file(const fs::path& p, int more_flags = 0)
        : fd_(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | more_flags, 0644))
    {
    }
    bool is_open() const { return static_cast<bool>(fd_); }
    bool set_size(std::size_t n) { return ::ftruncate(fd_.get(), static_cast<off_t>(n)) == 0; }
    // Writes data[from, to) at the same offsets in pieces of `piece` bytes.
    bool write(const std::string& data, std::size_t from, std::size_t to, std::size_t piece = 256 << 10)
    {
        for (std::size_t at = from; at < to;) {
            std::size_t n = std::min(piece, to - at);
            ssize_t w = ::pwrite(fd_.get(), data.data() + at, n, static_cast<off_t>(at));
            if (w <= 0)
                return false;
            at += static_cast<std::size_t>(w);
        }
        return true;
    }
    bool close() { return ::close(fd_.release()) == 0; }

private:
    platform::unique_fd fd_;
};

// The server's bytes of a file of the drive's folder.
struct site_files {
    std::function<std::string(const std::string&)> read;
};

// Cases every protocol runs: the drive is mounted at `drive`, `files` looks at the server.
void copy_is_on_the_server_when_its_last_write_returns(const fs::path& drive, const site_files& files)
{
    const std::string data = random_bytes((5u << 20) + 123, 1);
    drive_file f(drive / "copy.bin");
    ASSERT_TRUE(f.is_open());
    ASSERT_TRUE(f.set_size(data.size()));
    ASSERT_TRUE(f.write(data, 0, data.size()));
    // Still open: no cleanup has queued anything yet.
    EXPECT_TRUE(files.read("copy.bin") == data) << "the server does not hold the file after its last write";
    ASSERT_TRUE(f.close());
}

void out_of_order_writes_still_arrive_whole(const fs::path& drive)
{
    const std::string data = random_bytes((3u << 20) + 7, 2);
    drive_file f(drive / "shuffled.bin");
    ASSERT_TRUE(f.is_open());
    ASSERT_TRUE(f.set_size(data.size()));
    const std::size_t a = 1u << 20, b = 2u << 20;
    ASSERT_TRUE(f.write(data, 0, a));
    ASSERT_TRUE(f.write(data, b, data.size()));
    ASSERT_TRUE(f.write(data, a, b));
    ASSERT_TRUE(f.close());
}

// A file written in order from empty, then changed out of that order before its close: the server
// ends with exactly the closed file's bytes.
struct order_change {
    const char* name;
    std::function<bool(drive_file&, const std::string&)> after_start; // after the first 5 MiB
    std::function<std::string(const std::string&)> expected;
};

std::vector<order_change> order_changes()
{
    const std::size_t start = 5u << 20;
    return {
        {"rewrites a range already written",
         [](drive_file& f, const std::string& d) {
             return f.write(d, start, d.size()) && f.write(random_bytes(d.size(), 77), 1u << 20, 2u << 20);
         },
         [](const std::string& d) {
             return d.substr(0, 1u << 20) + random_bytes(d.size(), 77).substr(1u << 20, 1u << 20) +
                    d.substr(2u << 20);
         }},
        {"truncates midway",
         [](drive_file& f, const std::string& d) { return f.write(d, start, 6u << 20) && f.set_size(5500000); },
         [](const std::string& d) { return d.substr(0, 5500000); }},
        {"leaves a hole", [](drive_file& f, const std::string& d) { return f.write(d, start + 4096, d.size()); },
         [](const std::string& d) { return d.substr(0, start) + std::string(4096, '\0') + d.substr(start + 4096); }},
    };
}

void change_the_order(const fs::path& drive)
{
    const std::string data = random_bytes((7u << 20) + 5, 30);
    const auto cases = order_changes();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        drive_file f(drive / ("order" + std::to_string(i)));
        ASSERT_TRUE(f.is_open());
        ASSERT_TRUE(f.write(data, 0, 5u << 20));
        ASSERT_TRUE(cases[i].after_start(f, data));
        ASSERT_TRUE(f.close());
    }
}

void check_order_changes(const site_files& files)
{
    const std::string data = random_bytes((7u << 20) + 5, 30);
    const auto cases = order_changes();
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_TRUE(files.read("order" + std::to_string(i)) == cases[i].expected(data)) << cases[i].name;
}

class DavStreams : public testing::TestWithParam<dav_server::kind> {
protected:
    void SetUp() override
    {
        if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty())
            GTEST_SKIP() << missing;
        if (!dav_server::installed(GetParam()))
            GTEST_SKIP() << dav_server::name(GetParam()) << " is not installed";
        server_ = std::make_unique<dav_server>(GetParam());
        server_->make_folder("site");
        server_->hand_over();
        relay_ = std::make_unique<testsupport::tcp_relay>(server_->port());
        host_ = std::make_unique<testsupport::quillmap_drive_host>();
        drive_ = host_->root() / "mnt/dav";
        const std::string url = "http://127.0.0.1:" + std::to_string(relay_->port()) + "/site/";
        ASSERT_EQ(host_->mount_dav(drive_, url, server_->user(), server_->password()), ResultOk);
        local_ = host_->root() / "local";
        fs::create_directories(local_);
    }

    void TearDown() override
    {
        host_.reset();
        relay_.reset();
        server_.reset();
    }

    site_files files() const
    {
        return {[this](const std::string& n) { return file_bytes(server_->root() / "site" / n); }};
    }

    // Unmounting answers once every queued change reached the server.
    void unmount() { EXPECT_EQ(host_->unmount(drive_), ResultOk); }

    std::unique_ptr<dav_server> server_;
    std::unique_ptr<testsupport::tcp_relay> relay_;
    std::unique_ptr<testsupport::quillmap_drive_host> host_;
    fs::path drive_;
    fs::path local_;
};

TEST_P(DavStreams, ACopyThatSetsItsSizeFirstGoesUpWhileItIsWritten)
{
    copy_is_on_the_server_when_its_last_write_returns(drive_, files());
    unmount();
    EXPECT_EQ(server_->count_requests("PUT", "copy.bin"), 1u) << "cleanup uploaded the streamed file again";
    EXPECT_TRUE(files().read("copy.bin") == random_bytes((5u << 20) + 123, 1));
}

TEST_P(DavStreams, OutOfOrderWritesEndTheStreamAndTheFileStillArrivesWhole)
{
    out_of_order_writes_still_arrive_whole(drive_);
    unmount();
    EXPECT_TRUE(files().read("shuffled.bin") == random_bytes((3u << 20) + 7, 2));
}

TEST_P(DavStreams, ShellCopiesThatSetTheSizeFirst)
{
    const std::string data = random_bytes((4u << 20) + 4321, 3);
    std::ofstream(local_ / "src.bin", std::ios::binary) << data;
    // An older file of the same size on the server, rewritten in place.
    server_->write_file("site/over.bin", random_bytes(data.size(), 4));
    struct scenario {
        const char* name;
        std::string command;
        std::string target;
    };
    const scenario cases[] = {
        {"truncate, then dd without truncation",
         "truncate -s " + std::to_string(data.size()) + " " + q(drive_ / "sized.bin") + " && dd if=" +
             q(local_ / "src.bin") + " of=" + q(drive_ / "sized.bin") + " bs=128k conv=notrunc status=none",
         "sized.bin"},
        {"dd over a file of that size", "dd if=" + q(local_ / "src.bin") + " of=" + q(drive_ / "over.bin") +
                                            " bs=1M conv=notrunc status=none",
         "over.bin"},
        {"cp of a new file", "cp " + q(local_ / "src.bin") + " " + q(drive_ / "copied.bin"), "copied.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sh(c.command), 0);
    }
    unmount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path on_server = server_->root() / "site" / c.target;
        EXPECT_EQ(sh("test \"$(sha256sum < " + q(on_server) + ")\" = \"$(sha256sum < " + q(local_ / "src.bin") + ")\""),
                  0)
            << "the server's sha256 differs";
    }
}

// Small files copied into a new folder: one MKCOL for the folder and one PUT for each file, nothing
// asked of the server that the drive already knows; every file arrives whole.
TEST_P(DavStreams, SmallFilesCopiedIntoANewFolderAreOnePutEach)
{
    constexpr unsigned count = 40;
    fs::create_directories(local_ / "small");
    for (unsigned i = 0; i < count; ++i)
        std::ofstream(local_ / "small" / ("s" + std::to_string(i)), std::ios::binary) << random_bytes(4096, 100 + i);
    EXPECT_EQ(sh("cp -r " + q(local_ / "small") + " " + q(drive_ / "small")), 0);
    unmount();
    std::map<std::string, std::size_t> methods;
    for (const auto& line : server_->access_log()) {
        std::istringstream fields(line);
        std::string status, method, uri;
        fields >> status >> method >> uri;
        if (uri.find("/site/small") != std::string::npos)
            ++methods[method];
    }
    EXPECT_EQ(methods, (std::map<std::string, std::size_t>{{"MKCOL", 1}, {"PUT", count}}));
    for (unsigned i = 0; i < count; ++i)
        EXPECT_TRUE(files().read("small/s" + std::to_string(i)) == random_bytes(4096, 100 + i)) << "file " << i;
}

TEST_P(DavStreams, AServerLostMidStreamLosesNothing)
{
    const std::string data = random_bytes((6u << 20) + 99, 5);
    drive_file f(drive_ / "cut.bin");
    ASSERT_TRUE(f.is_open());
    ASSERT_TRUE(f.set_size(data.size()));
    ASSERT_TRUE(f.write(data, 0, 2u << 20));
    relay_->stop(); // every connection reset, the port closed: the running upload fails
    std::thread back([&] {
        std::this_thread::sleep_for(1s);
        relay_->start();
    });
    const bool rest = f.write(data, 2u << 20, data.size());
    back.join();
    ASSERT_TRUE(rest) << "a write failed with the server away";
    ASSERT_TRUE(f.close());
    unmount();
    EXPECT_TRUE(files().read("cut.bin") == data);
}

TEST_P(DavStreams, FilesWrittenInOrderFromEmptyGoUpWhileWrittenAndAreWholeWhenClosed)
{
    const std::string data = random_bytes((9u << 20) + 77, 6);
    std::ofstream(local_ / "src.bin", std::ios::binary) << data;
    EXPECT_EQ(sh("cp " + q(local_ / "src.bin") + " " + q(drive_ / "cp.bin")), 0);
    {
        drive_file f(drive_ / "written.bin");
        ASSERT_TRUE(f.is_open());
        ASSERT_TRUE(f.write(data, 0, data.size(), 100000));
        ASSERT_TRUE(f.close());
    }
    change_the_order(drive_);
    unmount();
    // One PUT each: the upload that followed the writes went through, and cleanup sent nothing again.
    EXPECT_EQ(server_->count_requests("PUT", "cp.bin"), 1u);
    EXPECT_EQ(server_->count_requests("PUT", "written.bin"), 1u);
    EXPECT_TRUE(files().read("cp.bin") == data);
    EXPECT_TRUE(files().read("written.bin") == data);
    check_order_changes(files());
}

// A file written in order from empty far faster than the server takes it: the writes wait for the
// upload while it moves, so the server gets the file once, not a cut part and then the whole file
// again after the close.
TEST_P(DavStreams, AFileWrittenFasterThanTheServerTakesItGoesUpOnce)
{
    const std::string data = random_bytes(32u << 20, 9);
    std::ofstream(local_ / "fast.bin", std::ios::binary) << data;
    relay_->limit_rate(8u << 20);
    const uint64_t before = relay_->client_bytes();
    EXPECT_EQ(sh("cp " + q(local_ / "fast.bin") + " " + q(drive_ / "fast.bin")), 0);
    unmount();
    EXPECT_EQ(server_->count_requests("PUT", "fast.bin"), 1u) << "the upload was cut and sent again";
    EXPECT_LT(relay_->client_bytes() - before, data.size() + (1u << 20)) << "the server was sent more than the file";
    EXPECT_TRUE(files().read("fast.bin") == data);
}

TEST_P(DavStreams, AnUploadCutWhileTheFileIsWrittenLeavesTheOldFileUntilTheWholeOneArrives)
{
    const std::string old = random_bytes(3u << 20, 7);
    const std::string data = random_bytes((8u << 20) + 1, 8);
    server_->write_file("site/keep.bin", old);
    ASSERT_TRUE(files().read("keep.bin") == old);
    // The upload runs before the close: the relay holds it after 5 MiB of the body.
    relay_->hold_after(5u << 20);
    drive_file f(drive_ / "keep.bin");
    ASSERT_TRUE(f.is_open());
    ASSERT_TRUE(f.set_size(0));
    ASSERT_TRUE(f.write(data, 0, data.size()));
    const bool held = relay_->wait_held(30s);
    EXPECT_TRUE(held) << "nothing went to the server before the close";
    EXPECT_TRUE(files().read("keep.bin") == old) << "the server holds part of the new file";
    relay_->stop(); // the running upload is cut
    EXPECT_TRUE(files().read("keep.bin") == old) << "a cut upload replaced the old file";
    relay_->start();
    ASSERT_TRUE(f.close());
    unmount();
    EXPECT_TRUE(files().read("keep.bin") == data);
}

INSTANTIATE_TEST_SUITE_P(Servers, DavStreams, testing::Values(dav_server::kind::apache, dav_server::kind::nginx, dav_server::kind::lighttpd),
                         [](const testing::TestParamInfo<dav_server::kind>& info) {
                             return testsupport::param_name(dav_server::name(info.param));
                         });

class FtpStreams : public testing::Test {
protected:
    void SetUp() override
    {
        if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty())
            GTEST_SKIP() << missing;
        dir_ = std::make_unique<testsupport::temp_folder>("qm-ftpstream");
        fs::create_directories(dir_->path / "site");
        server_ = std::make_unique<testsupport::ftp_server>(
            testsupport::ftp_server_options{testsupport::ftp_server_kind::vsftpd, dir_->path / "site"});
        host_ = std::make_unique<testsupport::quillmap_drive_host>();
        drive_ = host_->root() / "mnt/ftp";
        testsupport::ftp_site s;
        s.url = server_->url("/");
        s.user = server_->account().name;
        s.password = server_->account().password;
        ASSERT_EQ(host_->mount_ftp(drive_, s), ResultOk);
    }

    void TearDown() override
    {
        host_.reset();
        server_.reset();
        dir_.reset();
    }

    site_files files() const
    {
        return {[this](const std::string& n) { return file_bytes(server_->root() / n); }};
    }

    std::unique_ptr<testsupport::temp_folder> dir_;
    std::unique_ptr<testsupport::ftp_server> server_;
    std::unique_ptr<testsupport::quillmap_drive_host> host_;
    fs::path drive_;
};

TEST_F(FtpStreams, SizedCopiesGoUpWhileWrittenAndOtherOrdersArriveWhole)
{
    copy_is_on_the_server_when_its_last_write_returns(drive_, files());
    out_of_order_writes_still_arrive_whole(drive_);
    EXPECT_EQ(host_->unmount(drive_), ResultOk);
    EXPECT_TRUE(files().read("copy.bin") == random_bytes((5u << 20) + 123, 1));
    EXPECT_TRUE(files().read("shuffled.bin") == random_bytes((3u << 20) + 7, 2));
}

// An FTP upload goes to a temporary name and replaces the file once complete: a file written in
// order goes up while it is written, new or held, and the file's name shows the old bytes (or
// nothing) until then; a cut upload leaves nothing behind.
TEST_F(FtpStreams, FilesGoUpWhileWrittenUnderATemporaryNameAndNoPartStays)
{
    const std::string data = random_bytes((9u << 20) + 77, 6);
    // There before the drive lists anything, so the drive knows the server holds the file.
    const std::string old = random_bytes(3u << 20, 12);
    fs::create_directory(server_->root() / "keep");
    std::ofstream(server_->root() / "keep/held.bin", std::ios::binary) << old;
    fs::permissions(server_->root() / "keep", fs::perms::all);
    fs::permissions(server_->root() / "keep/held.bin", fs::perms::all); // the site's account may replace it
    // An upload under way in the folder: its temporary file has bytes.
    const auto under_way = [this](const std::string& folder) {
        for (int i = 0; i < 2000; ++i) {
            std::error_code ec;
            for (fs::directory_iterator it(server_->root() / folder, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().filename().string().starts_with(".qm-upload-") && it->file_size() > 0)
                    return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    const auto temporary_files = [this] {
        std::size_t n = 0;
        for (const auto& e : fs::recursive_directory_iterator(server_->root()))
            n += e.path().filename().string().starts_with(".qm-upload-") ? 1 : 0;
        return n;
    };
    {
        drive_file f(drive_ / "written.bin");
        ASSERT_TRUE(f.is_open());
        ASSERT_TRUE(f.write(data, 0, data.size(), 100000));
        EXPECT_TRUE(under_way("")) << "nothing went to the server before the close";
        EXPECT_FALSE(fs::exists(server_->root() / "written.bin")) << "the file's name holds a part";
        ASSERT_TRUE(f.close());
    }
    {
        drive_file held(drive_ / "keep/held.bin");
        ASSERT_TRUE(held.is_open());
        ASSERT_TRUE(held.set_size(0));
        ASSERT_TRUE(held.write(data, 0, data.size()));
        EXPECT_TRUE(under_way("keep")) << "nothing went to the server before the close";
        EXPECT_TRUE(files().read("keep/held.bin") == old) << "the server's file is not the old one";
        ASSERT_TRUE(held.close());
    }
    {
        drive_file gone(drive_ / "gone.bin");
        ASSERT_TRUE(gone.is_open());
        ASSERT_TRUE(gone.write(data, 0, 6u << 20));
        EXPECT_TRUE(under_way("")) << "nothing went to the server before the close";
        ASSERT_EQ(::unlink((drive_ / "gone.bin").c_str()), 0);
        ASSERT_TRUE(gone.close());
    }
    change_the_order(drive_);
    EXPECT_EQ(host_->unmount(drive_), ResultOk);
    EXPECT_TRUE(files().read("written.bin") == data);
    EXPECT_TRUE(files().read("keep/held.bin") == data);
    EXPECT_FALSE(fs::exists(server_->root() / "gone.bin")) << "a deleted file's upload arrived";
    EXPECT_EQ(temporary_files(), 0u) << "a cut upload's temporary file stayed";
    check_order_changes(files());
}

TEST_F(FtpStreams, StreamsKeepToTheSitesSessionLimitBesideAReader)
{
    // Two sessions for the whole drive: three sized copies and a reader share them, and each
    // copy still reaches the server exactly.
    const std::string served = random_bytes(3u << 20, 9);
    std::ofstream(server_->root() / "served.bin", std::ios::binary) << served;
    // Only the limited drive's sessions count.
    ASSERT_EQ(host_->unmount(drive_), ResultOk);
    for (int i = 0; i < 1000 && testsupport::server_connections(server_->port()) > 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(testsupport::server_connections(server_->port()), 0);
    const fs::path limited = host_->root() / "mnt/limited";
    testsupport::ftp_site s;
    s.url = server_->url("/");
    s.user = server_->account().name;
    s.password = server_->account().password;
    s.restrictions = {testsupport::restriction_all_types(2)};
    ASSERT_EQ(host_->mount_ftp(limited, s), ResultOk);

    testsupport::connection_peak watch(server_->port());
    std::vector<std::string> datas;
    for (unsigned i = 0; i < 3; ++i)
        datas.push_back(random_bytes((2u << 20) + i, 20 + i));
    std::vector<std::thread> writers;
    std::atomic<int> written{0};
    for (unsigned i = 0; i < 3; ++i)
        writers.emplace_back([&, i] {
            drive_file f(limited / ("w" + std::to_string(i)));
            if (f.is_open() && f.set_size(datas[i].size()) && f.write(datas[i], 0, datas[i].size(), 128 << 10) &&
                f.close())
                ++written;
        });
    const std::string read = file_bytes(limited / "served.bin");
    for (auto& t : writers)
        t.join();
    const int peak = watch.stop();
    EXPECT_EQ(written, 3);
    EXPECT_TRUE(read == served) << "the reader beside the streams got other bytes";
    EXPECT_LE(peak, 2) << "the drive opened more sessions than the site allows";
    EXPECT_EQ(host_->unmount(limited), ResultOk);
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_TRUE(files().read("w" + std::to_string(i)) == datas[i]) << i;
}

// A file written onto a drive whose server sits behind a slow line (500 KB/s): no write and no close
// waits on the line (the calls' time limit is short here, so one that did fails), the stream is
// left and the file goes up whole after its close. Written by cp, and by a writer that pauses once
// its upload is under way (the upload then far behind when the rest comes).
enum class slow_site { apache, vsftpd };

struct slow_case {
    slow_site site;
    bool pauses;
};

class SlowLine : public testing::TestWithParam<slow_case> {
protected:
    static constexpr std::uint64_t line_rate = 500'000;

    void SetUp() override
    {
        if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty())
            GTEST_SKIP() << missing;
        if (GetParam().site == slow_site::apache && !dav_server::installed(dav_server::kind::apache))
            GTEST_SKIP() << "Apache is not installed";
        host_ = std::make_unique<testsupport::quillmap_drive_host>();
        // The upload after the close gets all the time it needs.
        ASSERT_EQ(host_->restart_with({{"DriverRequestTimeout", 10}, {"UnmountWaitLimit", 120000}}), ResultOk);
        drive_ = host_->root() / "mnt/slow";
        if (GetParam().site == slow_site::apache) {
            dav_ = std::make_unique<dav_server>(dav_server::kind::apache);
            dav_->make_folder("site");
            dav_->hand_over();
            site_ = dav_->root() / "site";
            line_ = std::make_unique<testsupport::slow_line>(dav_->port(), line_rate, false);
            if (line_->port() == 0)
                GTEST_SKIP() << line_->why();
            const std::string url = "http://127.0.0.1:" + std::to_string(line_->port()) + "/site/";
            ASSERT_EQ(host_->mount_dav(drive_, url, dav_->user(), dav_->password()), ResultOk);
        } else {
            dir_ = std::make_unique<testsupport::temp_folder>("qm-ftpslow");
            site_ = dir_->path / "site";
            fs::create_directories(site_);
            ftp_ = std::make_unique<testsupport::ftp_server>(
                testsupport::ftp_server_options{testsupport::ftp_server_kind::vsftpd, site_});
            line_ = std::make_unique<testsupport::slow_line>(ftp_->port(), line_rate, true);
            if (line_->port() == 0)
                GTEST_SKIP() << line_->why();
            testsupport::ftp_site s;
            s.url = "ftp://127.0.0.1:" + std::to_string(line_->port()) + "/";
            s.user = ftp_->account().name;
            s.password = ftp_->account().password;
            ASSERT_EQ(host_->mount_ftp(drive_, s), ResultOk);
        }
        local_ = host_->root() / "local";
        fs::create_directories(local_);
    }

    void TearDown() override
    {
        host_.reset();
        line_.reset();
        ftp_.reset();
        dav_.reset();
        dir_.reset();
    }

    std::string log_tail() const
    {
        const std::string log = file_bytes(host_->root() / "var/log/qmsvc.log");
        return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }

    std::unique_ptr<testsupport::quillmap_drive_host> host_;
    std::unique_ptr<dav_server> dav_;
    std::unique_ptr<testsupport::temp_folder> dir_;
    std::unique_ptr<testsupport::ftp_server> ftp_;
    std::unique_ptr<testsupport::slow_line> line_;
    fs::path site_;
    fs::path drive_;
    fs::path local_;
};

TEST_P(SlowLine, NoWriteOrCloseWaitsOnTheLineAndTheFileArrivesWhole)
{
    // Far more than the line takes in the calls' time limit, and past the size from which a file
    // goes up while written.
    const std::string data = random_bytes(GetParam().pauses ? 17u << 20 : 12u << 20, 41);
    if (GetParam().pauses) {
        // The rest comes fast once the upload runs: far more than the line takes in a call's
        // time limit is then written ahead of it.
        drive_file f(drive_ / "written.bin");
        ASSERT_TRUE(f.is_open());
        EXPECT_TRUE(f.write(data, 0, 5u << 20)) << "a write failed";
        std::this_thread::sleep_for(1500ms);
        EXPECT_TRUE(f.write(data, 5u << 20, data.size(), 1u << 20)) << "a write failed";
        EXPECT_TRUE(f.close()) << "the close failed";
    } else {
        std::ofstream(local_ / "written.bin", std::ios::binary) << data;
        EXPECT_EQ(sh("cp " + q(local_ / "written.bin") + " " + q(drive_ / "written.bin")), 0) << "the copy failed";
    }
    EXPECT_EQ(host_->unmount(drive_), ResultOk) << log_tail();
    EXPECT_TRUE(file_bytes(site_ / "written.bin") == data) << "the server does not hold the file";
}

INSTANTIATE_TEST_SUITE_P(Sites, SlowLine,
                         testing::Values(slow_case{slow_site::apache, false}, slow_case{slow_site::apache, true},
                                         slow_case{slow_site::vsftpd, false}, slow_case{slow_site::vsftpd, true}),
                         [](const testing::TestParamInfo<slow_case>& info) {
                             return std::string(info.param.site == slow_site::apache ? "Apache" : "vsftpd") +
                                    (info.param.pauses ? "_paused_writer" : "_cp");
                         });

} // namespace
