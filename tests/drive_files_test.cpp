// Programs using files on a mounted drive: the real service and driver over Apache mod_dav and
// nginx's DAV. Every change made through the drive must reach the server's disk byte for byte, and
// every file on the server must read back the same through the drive.

#include "platform/registry.hpp"
#include "service/ground/settings.hpp"
#include "tests/support/child_calls.hpp"
#include "tests/support/everyday_programs.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/service_drives.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <memory>
#include <random>

namespace {

using namespace testsupport;

// A shell command's exit status and what it wrote.
shell_output sh(const std::string& command) { return shell(command); }

std::string file_bytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, const std::string& data)
{
    std::ofstream(p, std::ios::binary) << data;
}

// Listings outdate after this long, so a test sees the server's view again soon.
constexpr std::uint32_t outdate_ms = 1000;

class DriveFiles : public service_drive_test, public testing::WithParamInterface<dav_server::kind> {
protected:
    dav_server::kind server_kind() const override { return GetParam(); }

    void before_start() override
    {
        auto key = platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key);
        ASSERT_TRUE(key);
        key->set_dword("FolderContentsOutdateTime", outdate_ms);
    }

    void SetUp() override
    {
        service_drive_test::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        server_->make_folder("a");
        server_->write_file("a/f.txt", "in folder a");
        pipe_ = connect();
        ASSERT_EQ(mount(pipe_, site("X")).result, 0);
        auto volume = volume_of('X');
        ASSERT_TRUE(volume);
        drive_ = *volume;
        local_ = root_ / "local";
        fs::create_directories(local_);
    }

    // The server's disk, once the drive's queued changes reached it.
    bool server_has(std::string_view rel, const std::string& content, std::chrono::milliseconds limit = 20s)
    {
        return eventually([&] { return fs::exists(server_->disk_path(rel)) && file_bytes(server_->disk_path(rel)) == content; },
                          limit);
    }
    bool server_lacks(std::string_view rel)
    {
        return eventually([&] { return !fs::exists(fs::symlink_status(server_->disk_path(rel))); }, 20s);
    }
    std::string q(const fs::path& p) const { return "\"" + p.string() + "\""; }

    // A folder of the drive for one test, and a wait until the server holds what it holds and the
    // drive has listed the server again.
    fs::path work_folder(const char* name)
    {
        fs::create_directory(drive_ / name);
        return drive_ / name;
    }
    settle_fn settled(const char* name)
    {
        return [this, name] {
            EXPECT_TRUE(eventually([&] { return tree_listing(drive_ / name) == tree_listing(server_->disk_path(name)); },
                                   30s))
                << "drive:\n" << tree_listing(drive_ / name) << "server:\n" << tree_listing(server_->disk_path(name));
            std::this_thread::sleep_for(std::chrono::milliseconds(outdate_ms + 500));
            tree_listing(drive_ / name); // lists every folder again, with the server's times
        };
    }

    platform::message_pipe pipe_;
    fs::path drive_;
    fs::path local_;
};

TEST_P(DriveFiles, ListStatAndCatShowTheServersFiles)
{
    server_->write_file("b.txt", "bee contents");
    auto ls = sh("ls -l " + q(drive_));
    EXPECT_EQ(ls.status, 0);
    EXPECT_NE(ls.out.find(" a\n"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find(" b.txt\n"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find(" hello.txt\n"), std::string::npos) << ls.out;

    struct stat on_drive {}, on_server {};
    ASSERT_EQ(::stat((drive_ / "b.txt").c_str(), &on_drive), 0);
    ASSERT_EQ(::stat(server_->disk_path("b.txt").c_str(), &on_server), 0);
    EXPECT_EQ(on_drive.st_size, on_server.st_size);
    EXPECT_EQ(on_drive.st_mtim.tv_sec, on_server.st_mtim.tv_sec);
    EXPECT_TRUE(S_ISDIR((::stat((drive_ / "a").c_str(), &on_drive), on_drive.st_mode)));

    EXPECT_EQ(sh("cat " + q(drive_ / "b.txt")).out, "bee contents");
    EXPECT_EQ(sh("cat " + q(drive_ / "a/f.txt")).out, "in folder a");
    EXPECT_NE(sh("cat " + q(drive_ / "missing")).status, 0);
}

TEST_P(DriveFiles, CopiesInAndOutAreExact)
{
    const std::string data = random_bytes(3'000'000 + 123, 1);
    write_bytes(local_ / "in.bin", data);
    ASSERT_EQ(sh("cp " + q(local_ / "in.bin") + " " + q(drive_ / "in.bin")).status, 0);
    EXPECT_TRUE(server_has("in.bin", data));
    EXPECT_EQ(file_bytes(drive_ / "in.bin"), data);

    const std::string remote = random_bytes(1'500'000, 2);
    server_->write_file("a/out.bin", remote);
    ASSERT_EQ(sh("cp " + q(drive_ / "a/out.bin") + " " + q(local_ / "out.bin")).status, 0);
    EXPECT_EQ(file_bytes(local_ / "out.bin"), remote);
    auto sums = sh("sha256sum " + q(drive_ / "in.bin") + " " + q(server_->disk_path("in.bin")) + " | cut -c1-64 | uniq | wc -l");
    EXPECT_EQ(sums.out, "1\n") << "one checksum for both copies";
}

TEST_P(DriveFiles, WritesAtOffsetsAndTruncationMatchALocalFile)
{
    const std::string data = random_bytes(300'000, 3);
    write_bytes(local_ / "ref.bin", data);
    server_->write_file("d.bin", data);
    // The same commands on the drive and on a local reference file.
    for (const fs::path& target : {drive_ / "d.bin", local_ / "ref.bin"}) {
        SCOPED_TRACE(target.string());
        ASSERT_EQ(sh("dd if=/dev/zero of=" + q(target) + " bs=1000 seek=70 count=5 conv=notrunc").status, 0);
        ASSERT_EQ(sh("printf tail | dd of=" + q(target) + " bs=1 seek=299998 conv=notrunc").status, 0);
        ASSERT_EQ(sh("truncate -s 200000 " + q(target)).status, 0);
        ASSERT_EQ(sh("truncate -s 270000 " + q(target)).status, 0);
    }
    const std::string expected = file_bytes(local_ / "ref.bin");
    ASSERT_EQ(expected.size(), 270000u);
    EXPECT_EQ(file_bytes(drive_ / "d.bin"), expected);
    auto piece = sh("dd if=" + q(drive_ / "d.bin") + " bs=1000 skip=69 count=2 status=none | od -An -tx1 | tr -d \" \\n\"");
    EXPECT_EQ(piece.out.substr(2000, 8), "00000000") << "the zeros written at 70000";
    EXPECT_TRUE(server_has("d.bin", expected));
}

// A write-only handle hands each write to the service whole: one request of the largest size at an
// offset inside a block of a file not yet fetched needs the server's bytes around it in its first
// and last blocks, and one past the end grows the file.
TEST_P(DriveFiles, LargeWritesAtOddOffsetsKeepTheBytesAroundThem)
{
    const std::string data = random_bytes(3 * 1048576 + 4321, 4);
    write_bytes(local_ / "ref.bin", data);
    server_->write_file("big.bin", data);
    const std::size_t length = 1048576;
    std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(4096, length)), &std::free);
    ASSERT_TRUE(buffer);
    const std::string fresh = random_bytes(length, 5);
    std::memcpy(buffer.get(), fresh.data(), length);
    const off_t offsets[] = {5 * 65536 + 777, static_cast<off_t>(data.size()) - 1000};
    for (const fs::path& target : {drive_ / "big.bin", local_ / "ref.bin"}) {
        SCOPED_TRACE(target.string());
        const int fd = ::open(target.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        for (off_t at : offsets)
            EXPECT_EQ(::pwrite(fd, buffer.get(), length, at), static_cast<ssize_t>(length)) << std::strerror(errno);
        ASSERT_EQ(::close(fd), 0);
    }
    const std::string expected = file_bytes(local_ / "ref.bin");
    ASSERT_EQ(expected.size(), data.size() - 1000 + length);
    EXPECT_TRUE(file_bytes(drive_ / "big.bin") == expected);
    EXPECT_TRUE(server_has("big.bin", expected));
}

TEST_P(DriveFiles, MovesRemovesAndFolders)
{
    server_->write_file("one.txt", "one");
    server_->write_file("two.txt", "two");
    ASSERT_EQ(sh("mkdir " + q(drive_ / "made")).status, 0);
    ASSERT_EQ(sh("mv " + q(drive_ / "one.txt") + " " + q(drive_ / "made/")).status, 0);
    ASSERT_EQ(sh("mv " + q(drive_ / "made") + " " + q(drive_ / "moved")).status, 0);
    ASSERT_EQ(sh("mv " + q(drive_ / "two.txt") + " " + q(drive_ / "hello.txt")).status, 0) << "over an existing file";
    EXPECT_EQ(sh("cat " + q(drive_ / "moved/one.txt") + " " + q(drive_ / "hello.txt")).out, "onetwo");
    EXPECT_NE(sh("rmdir " + q(drive_ / "moved")).status, 0) << "not empty";
    ASSERT_EQ(sh("rm " + q(drive_ / "moved/one.txt")).status, 0);
    ASSERT_EQ(sh("rmdir " + q(drive_ / "moved")).status, 0);
    ASSERT_EQ(sh("mkdir -p " + q(drive_ / "x/y/z")).status, 0);

    EXPECT_TRUE(server_has("hello.txt", "two"));
    EXPECT_TRUE(server_lacks("two.txt"));
    EXPECT_TRUE(server_lacks("one.txt"));
    EXPECT_TRUE(server_lacks("moved"));
    EXPECT_TRUE(server_lacks("made"));
    EXPECT_TRUE(eventually([&] { return fs::is_directory(server_->disk_path("x/y/z")); }));
    auto ls = sh("ls " + q(drive_));
    EXPECT_EQ(ls.out, "a\nhello.txt\nx\n");
}

TEST_P(DriveFiles, DfShowsTheVolume)
{
    auto df = sh("df -k --output=size,target " + q(drive_) + " | tail -1");
    EXPECT_EQ(df.status, 0);
    EXPECT_NE(df.out.find(drive_.string()), std::string::npos) << df.out;
    EXPECT_GT(std::stoull(df.out), 0u) << df.out;
}

TEST_P(DriveFiles, ASourceTreeSurvivesUnpackingAndUnmounting)
{
    // About 3000 files in 60 folders, empty to 20 KB, like a source tarball.
    const fs::path tree = local_ / "src";
    std::mt19937 gen(4);
    for (int d = 0; d < 60; ++d) {
        fs::path folder = tree / ("mod" + std::to_string(d % 12)) / ("part" + std::to_string(d));
        fs::create_directories(folder);
        for (int f = 0; f < 50; ++f)
            write_bytes(folder / ("file" + std::to_string(f) + (f % 3 ? ".c" : ".h")), random_bytes(gen() % 20000, gen()));
    }
    ASSERT_EQ(sh("tar cf " + q(local_ / "src.tar") + " -C " + q(local_) + " src").status, 0);
    auto unpack = sh("tar xf " + q(local_ / "src.tar") + " -C " + q(drive_));
    ASSERT_EQ(unpack.status, 0) << unpack.out;
    auto on_drive = sh("diff -r " + q(tree) + " " + q(drive_ / "src"));
    EXPECT_EQ(on_drive.status, 0) << on_drive.out.substr(0, 2000);

    // Unmounting sends every change to the server first.
    EXPECT_TRUE(unmount(pipe_, "X"));
    auto on_server = sh("diff -r " + q(tree) + " " + q(server_->disk_path("src")));
    EXPECT_EQ(on_server.status, 0) << on_server.out.substr(0, 2000);
}

TEST_P(DriveFiles, AnEditorsSaveStaysAfterTheListingOutdates)
{
    ASSERT_EQ(sh("printf \"version 1\" > " + q(drive_ / "doc.txt")).status, 0);
    EXPECT_TRUE(server_has("doc.txt", "version 1"));
    // Write a temporary file beside it, then rename it over the original.
    ASSERT_EQ(sh("printf \"version 2, longer\" > " + q(drive_ / ".doc.txt.swp") + " && mv " + q(drive_ / ".doc.txt.swp") + " " +
                 q(drive_ / "doc.txt")).status, 0);
    EXPECT_EQ(file_bytes(drive_ / "doc.txt"), "version 2, longer");
    EXPECT_TRUE(server_has("doc.txt", "version 2, longer"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * outdate_ms + 500));
    EXPECT_EQ(sh("ls " + q(drive_)).out, "a\ndoc.txt\nhello.txt\n") << "the temporary file is gone";
    EXPECT_EQ(file_bytes(drive_ / "doc.txt"), "version 2, longer");
    EXPECT_TRUE(server_lacks(".doc.txt.swp"));
}

TEST_P(DriveFiles, AFailedFetchIsAnErrorNotShortData)
{
    server_->write_file("gone.bin", random_bytes(200'000, 5));
    struct stat st {};
    ASSERT_EQ(::stat((drive_ / "gone.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 200'000);
    fs::remove(server_->disk_path("gone.bin"));
    auto copy = sh("cp " + q(drive_ / "gone.bin") + " " + q(local_ / "copy.bin"));
    EXPECT_NE(copy.status, 0) << "cp reports the failure";
    EXPECT_NE(copy.out.find("Input/output error"), std::string::npos) << copy.out;
}

// Read-ahead streams one server read into the drive's cache; the kernel reads 1 MiB at a time.
TEST_P(DriveFiles, ALargeFileReadsBackExactlyFromStartToEndAndAgain)
{
    const std::string data = random_bytes(24'000'000 + 4321, 9);
    server_->write_file("large.bin", data);
    ASSERT_EQ(sh("cat " + q(drive_ / "large.bin") + " > " + q(local_ / "first.bin")).status, 0);
    EXPECT_TRUE(file_bytes(local_ / "first.bin") == data) << "first read";
    ASSERT_EQ(sh("dd bs=4k if=" + q(drive_ / "large.bin") + " of=" + q(local_ / "second.bin")).status, 0);
    EXPECT_TRUE(file_bytes(local_ / "second.bin") == data) << "second read, small pieces";
    // A read that starts in the middle and runs on to the end.
    auto tail = sh("tail -c 5000000 " + q(drive_ / "large.bin") + " | cmp - " + q(local_ / "first.bin") +
                   " -i 0:" + std::to_string(data.size() - 5'000'000));
    EXPECT_EQ(tail.status, 0) << tail.out;
}

// A file read through once stays in the drive's cache while the cache has room never used: read
// again after the kernel let its pages go, it asks the server nothing.
TEST_P(DriveFiles, AFileReadOnceIsReadAgainFromTheCache)
{
    const std::string data = random_bytes(24u << 20, 12);
    server_->write_file("twice.bin", data);
    ASSERT_EQ(sh("cat " + q(drive_ / "twice.bin") + " > " + q(local_ / "first.bin")).status, 0);
    EXPECT_TRUE(file_bytes(local_ / "first.bin") == data);
    const std::size_t after_first = server_->count_requests("GET");
    EXPECT_GE(after_first, 1u);
    // The kernel's pages of the file go (GNU dd asks for that with nocache and no count).
    ASSERT_EQ(sh("dd if=" + q(drive_ / "twice.bin") + " iflag=nocache count=0 status=none").status, 0);
    ASSERT_EQ(sh("cat " + q(drive_ / "twice.bin") + " > " + q(local_ / "second.bin")).status, 0);
    EXPECT_TRUE(file_bytes(local_ / "second.bin") == data);
    EXPECT_EQ(server_->count_requests("GET"), after_first) << "the second read went to the server";
}

// The kernel keeps a file's pages between opens only while the file is unchanged.
TEST_P(DriveFiles, ARereadAfterTheServerChangedTheFileShowsTheNewBytes)
{
    const std::string v1 = random_bytes(3'000'000, 10);
    const std::string v2 = random_bytes(3'000'000, 11);
    server_->write_file("changing.bin", v1);
    EXPECT_TRUE(file_bytes(drive_ / "changing.bin") == v1);
    EXPECT_TRUE(file_bytes(drive_ / "changing.bin") == v1) << "read again";
    server_->write_file("changing.bin", v2);
    fs::last_write_time(server_->disk_path("changing.bin"), fs::file_time_type::clock::now() + std::chrono::hours(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(outdate_ms + 500));
    ASSERT_EQ(sh("ls -l " + q(drive_)).status, 0); // the listing shows the new file
    EXPECT_TRUE(file_bytes(drive_ / "changing.bin") == v2) << "same size, new bytes";
}

TEST_P(DriveFiles, AFolderOfFiveThousandFilesListsWhole)
{
    const fs::path folder = server_->disk_path("many");
    fs::create_directories(folder);
    for (int i = 0; i < 5000; ++i)
        std::ofstream(folder / ("a fairly long file name number " + std::to_string(i) + ".txt")) << i;
    server_->hand_over();
    auto count = sh("ls " + q(drive_ / "many") + " | wc -l");
    EXPECT_EQ(count.out, "5000\n");
    EXPECT_EQ(file_bytes(drive_ / "many/a fairly long file name number 4999.txt"), "4999");
}

// A change made through the drive marks times as a local disk does: the file's modification (and
// change) time at a write or truncation, the folder's when an entry comes, goes or is renamed.
// The server's copies carry a time long past, so any mark shows without waiting for the clock.
TEST_P(DriveFiles, ChangesMarkTheTimesOfTheFileAndItsFolder)
{
    const std::time_t long_ago = 946684800; // 2000-01-01
    struct change {
        const char* what;
        const char* stamped; // the entry whose times must move
        std::string command;
    };
    const std::vector<change> changes = {
        {"write", "t/w.txt", "printf x | dd of=" + q(drive_ / "t/w.txt") + " conv=notrunc status=none"},
        {"truncate", "t/s.txt", "truncate -s 3 " + q(drive_ / "t/s.txt")},
        {"create", "c", "touch " + q(drive_ / "c/new.txt")},
        {"mkdir", "m", "mkdir " + q(drive_ / "m/sub")},
        {"unlink", "u", "rm " + q(drive_ / "u/f.txt")},
        {"rename within", "r", "mv " + q(drive_ / "r/a.txt") + " " + q(drive_ / "r/b.txt")},
        {"move out of", "from", "mv " + q(drive_ / "from/f.txt") + " " + q(drive_ / "t/moved.txt")},
    };
    for (const char* folder : {"t", "c", "m", "u", "r", "from"})
        server_->make_folder(folder);
    for (const char* file : {"t/w.txt", "t/s.txt", "u/f.txt", "r/a.txt", "from/f.txt"})
        server_->write_file(file, "server bytes");
    for (const char* name : {"t/w.txt", "t/s.txt", "u/f.txt", "r/a.txt", "from/f.txt", "t", "c", "m", "u", "r", "from"}) {
        const struct timespec times[2] = {{long_ago, 0}, {long_ago, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, server_->disk_path(name).c_str(), times, 0), 0) << name;
    }
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        struct stat before {}, after {};
        ASSERT_EQ(::stat((drive_ / c.stamped).c_str(), &before), 0);
        ASSERT_EQ(before.st_mtim.tv_sec, long_ago) << "the server's time shows first";
        ASSERT_EQ(sh(c.command).status, 0);
        EXPECT_TRUE(eventually([&] {
            return ::stat((drive_ / c.stamped).c_str(), &after) == 0 && after.st_mtim.tv_sec > long_ago
                && after.st_ctim.tv_sec > long_ago;
        }, 5s)) << "modified " << after.st_mtim.tv_sec << ", changed " << after.st_ctim.tv_sec;
    }
}

// "Open, unlink, use as scratch": the name goes at once, the open descriptor keeps the file, even
// once the server's copy is gone. Several blocks, none read before the unlink.
TEST_P(DriveFiles, AnUnlinkedOpenFileStaysUsableThroughItsDescriptor)
{
    const std::string data = random_bytes(300'000, 11);
    server_->write_file("scratch.bin", data);
    const int fd = ::open((drive_ / "scratch.bin").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::unlink((drive_ / "scratch.bin").c_str()), 0);
    EXPECT_FALSE(fs::exists(drive_ / "scratch.bin"));
    EXPECT_TRUE(server_lacks("scratch.bin")) << "the server's copy goes as before";

    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 300'000);
    EXPECT_EQ(st.st_nlink, 0u);
    std::string back(data.size(), '\0');
    EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), 300'000) << std::strerror(errno);
    EXPECT_TRUE(back == data);
    // From the start, as a program rewriting the file would: no upload may begin for it.
    EXPECT_EQ(::pwrite(fd, "SCRATCH", 7, 0), 7) << std::strerror(errno);
    EXPECT_EQ(::pwrite(fd, "END", 3, 300'000), 3) << std::strerror(errno);
    std::string expected = data;
    expected.replace(0, 7, "SCRATCH");
    expected += "END";
    back.assign(expected.size(), '\0');
    EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), 300'003) << std::strerror(errno);
    EXPECT_TRUE(back == expected);
    EXPECT_EQ(::ftruncate(fd, 10), 0) << std::strerror(errno);
    EXPECT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 10);
    EXPECT_EQ(::close(fd), 0);

    EXPECT_EQ(sh("ls " + q(drive_)).out.find("scratch.bin"), std::string::npos);
    EXPECT_TRUE(server_lacks("scratch.bin")) << "nothing written after the unlink goes up";
}

// A rename over an open file leaves the descriptor on the file it opened, as on a local disk, also
// once the server holds the new file under that name.
TEST_P(DriveFiles, ADescriptorKeepsItsFileWhenAnotherIsRenamedOverIt)
{
    const std::string old_data = random_bytes(200'000, 12);
    server_->write_file("old.bin", old_data);
    server_->write_file("new.bin", "NEW");
    const int fd = ::open((drive_ / "old.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::rename((drive_ / "new.bin").c_str(), (drive_ / "old.bin").c_str()), 0);
    EXPECT_TRUE(server_has("old.bin", "NEW"));
    EXPECT_TRUE(server_lacks("new.bin"));

    std::string back(old_data.size(), '\0');
    EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), 200'000) << std::strerror(errno);
    EXPECT_TRUE(back == old_data);
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 200'000);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(file_bytes(drive_ / "old.bin"), "NEW");
    EXPECT_TRUE(server_has("old.bin", "NEW"));
}

// The same for a file written through the drive: once its upload is through, the descriptor still
// counts as holding it.
TEST_P(DriveFiles, ADescriptorKeepsAFileItsDriveUploadedWhenAnotherIsRenamedOverIt)
{
    const std::string written = random_bytes(100'000, 13);
    {
        const int w = ::open((drive_ / "mine.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(w, 0) << std::strerror(errno);
        EXPECT_EQ(::pwrite(w, written.data(), written.size(), 0), 100'000);
        ASSERT_EQ(::close(w), 0);
    }
    ASSERT_EQ(sh("printf other > " + q(drive_ / "other.txt")).status, 0);
    ASSERT_TRUE(server_has("mine.bin", written));
    const int fd = ::open((drive_ / "mine.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::rename((drive_ / "other.txt").c_str(), (drive_ / "mine.bin").c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(server_has("mine.bin", "other"));
    std::string back(written.size(), '\0');
    EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), 100'000) << std::strerror(errno);
    EXPECT_TRUE(back == written);
    EXPECT_EQ(::close(fd), 0);
}

// A listed folder counts "." and its entry in the parent plus each subfolder's "..", and the count
// follows the folders made, removed and moved through the drive.
// Times and modes a program sets stand while the drive is mounted, also once the server holds the
// files and the drive has listed them again.
TEST_P(DriveFiles, TimesAndModesAProgramSetsStand)
{
    check_set_times_and_modes(work_folder("times"), settled("times"));
}

// Set-id bits a program set go with a write by another user, whatever the handle's mode, as on a
// local disk; a write-only handle's writes go past the kernel, which drops them for the others.
TEST_P(DriveFiles, SetIdBitsGoWithAnotherUsersWrite)
{
    const fs::path f = drive_ / "setid.bin";
    ASSERT_EQ(sh("printf start > " + q(f)).status, 0);
    for (const int flags : {O_WRONLY, O_RDWR}) {
        SCOPED_TRACE(flags == O_WRONLY ? "write-only" : "read-write");
        ASSERT_EQ(::chmod(f.c_str(), 06775), 0) << std::strerror(errno);
        const int fd = ::open(f.c_str(), flags | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::optional<int> wrote = testsupport::write_as_user_in_child(fd, 65534, "other");
        ASSERT_EQ(::close(fd), 0);
        ASSERT_EQ(wrote, 0);
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0775u) << std::oct << (st.st_mode & 07777);
    }
    EXPECT_TRUE(server_has("setid.bin", "other"));
}

// What a program set gives way to a change made on the server by someone else: a new size, or
// the same size with a new time. A stale time must not hide it.
TEST_P(DriveFiles, ASetTimeAndModeGiveWayToTheServersOwnChange)
{
    struct server_change {
        const char* what;
        std::string content;
        std::time_t mtime;
    };
    const std::vector<server_change> changes = {
        {"new size", "changed elsewhere, longer", 1600000000},
        {"same size, new time", "server bytes", 1650000000},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("theirs ") + c.what;
        server_->write_file(name, "server bytes");
        const fs::path f = drive_ / name;
        ASSERT_TRUE(eventually([&] { return sh("ls " + q(drive_)).status == 0 && file_bytes(f) == "server bytes"; }, 10s));
        ASSERT_EQ(sh("TZ=UTC touch -d 2020-01-02 " + q(f) + " && chmod 700 " + q(f)).status, 0);
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        ASSERT_EQ(st.st_mtime, 1577923200);
        ASSERT_EQ(st.st_mode & 07777, 0700u);

        server_->write_file(name, c.content);
        const struct timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, server_->disk_path(name).c_str(), times, 0), 0);
        // The drive sees the server's change in its next listing of the folder.
        EXPECT_TRUE(eventually([&] {
            return sh("ls -l " + q(drive_)).status == 0 && ::stat(f.c_str(), &st) == 0 && st.st_mtime == c.mtime;
        }, 10s)) << "still " << st.st_mtime;
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(file_bytes(f), c.content);
    }
}

TEST_P(DriveFiles, RsyncRunTwiceSendsNothingTheSecondTime)
{
    // nginx's listings leave out names starting with a dot: the drive cannot show what they omit.
    check_rsync_twice(local_, work_folder("rsync"), settled("rsync"), GetParam() != dav_server::kind::nginx);
}

TEST_P(DriveFiles, MakeBuildsARunnableProgramAndBuildsAgainAfterTouch)
{
    check_make_after_touch(work_folder("make"), settled("make"));
}

TEST_P(DriveFiles, ChangesWithinOneSecondKeepTheirOrderAndMakeRelinks)
{
    check_changes_in_one_second_keep_their_order(work_folder("second"), settled("second"));
}

TEST_P(DriveFiles, FolderLinkCountsFollowTheirSubfolders)
{
    for (const char* folder : {"tree", "tree/a", "tree/b", "tree/c", "other"})
        server_->make_folder(folder);
    server_->write_file("tree/file.txt", "x");
    ASSERT_EQ(sh("ls " + q(drive_ / "tree") + " " + q(drive_ / "other")).status, 0);
    struct step {
        const char* what;
        std::string command;
        nlink_t tree;
        nlink_t other;
    };
    const std::vector<step> steps = {
        {"listed", "true", 5, 2},
        {"mkdir", "mkdir tree/d", 6, 2},
        {"rmdir", "rmdir tree/a", 5, 2},
        {"moved out", "mv tree/b other/b", 4, 3},
        {"renamed within", "mv tree/c tree/c2", 4, 3},
        {"a file comes and goes", "touch tree/new.txt && rm tree/file.txt", 4, 3},
        {"replaces an empty folder", "mkdir other/e && mv tree/c2 other/e", 3, 4},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_EQ(sh("cd " + q(drive_) + " && " + s.command).status, 0);
        struct stat st {};
        ASSERT_EQ(::stat((drive_ / "tree").c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, s.tree);
        ASSERT_EQ(::stat((drive_ / "other").c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, s.other);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, DriveFiles, testing::Values(dav_server::kind::apache, dav_server::kind::nginx),
                         [](const testing::TestParamInfo<dav_server::kind>& info) {
                             return std::string(dav_server::name(info.param));
                         });

} // namespace

