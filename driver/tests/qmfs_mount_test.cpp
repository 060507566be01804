// The real qmfs binary with a real FUSE mount, driven by a scripted stand-in for the service: file
// operations on the mount become the expected driver requests and give the expected results.

#include "driver/tests/mount_fixture.hpp"
#include "tests/support/child_calls.hpp"

#include "driver/mount_table.hpp"
#include "driver/volume.hpp"
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qmfs_test::fake_service;
using qmfs_test::logged_request;
using qmfs_test::qmfs_process;
using qmfs_test::qmfs_mount;
using qmfs_test::owner;
using qmfs_test::eventually;
using qmfs_test::is_mounted;
using qmfs_test::mount_points;
namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

// Files made one after another, each in `writes` writes of its own: what decides whether the next
// file made gathers its writes.
void make_files_written_in(const fs::path& dir, int writes)
{
    for (std::size_t i = 0; i < qmfs::gathered_writes::files_looked_at; ++i) {
        const fs::path p = dir / ("made-" + std::to_string(writes) + "-" + std::to_string(i));
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        for (int w = 0; w < writes; ++w)
            ASSERT_EQ(::write(fd, "0123456789", 10), 10);
        ASSERT_EQ(::close(fd), 0);
    }
}

// The writes of a new file written in three records of 10 KiB, as the service saw them.
std::vector<std::uint32_t> lengths_of_a_file_written_in_records(fake_service& svc, const fs::path& p)
{
    svc.clear_requests();
    const std::string record(10240, 'r');
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(::write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    EXPECT_EQ(::close(fd), 0);
    std::vector<std::uint32_t> lengths;
    for (const auto& r : svc.requests())
        if (r.kind == drv::request_kind::write)
            lengths.push_back(r.length);
    return lengths;
}

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(qmfs_mount, mount_records_are_checked_and_counted)
{
    EXPECT_EQ(svc_->getnconn()->connections, 1u);
    EXPECT_EQ(svc_->mount(0, 2, owner), 0) << "an index in use";
    EXPECT_EQ(svc_->mount(4096, 3, owner), 0) << "an index requests cannot carry";
    EXPECT_EQ(svc_->mount(9, 4, owner, false), 0) << "removing a drive that is not there";
    // Every request carries the drive index in its kind word.
    EXPECT_TRUE(fs::exists(mnt_ / "docs"));
    for (const auto& r : svc_->requests())
        EXPECT_EQ(r.drive_index, 0u);
}

TEST_F(qmfs_mount, listing_stat_and_read_never_open_for_writing)
{
    EXPECT_EQ(names_in(mnt_), std::set<std::string>{"docs"});
    EXPECT_EQ(names_in(mnt_ / "docs"), std::set<std::string>{"a.txt"});

    struct stat st {};
    ASSERT_EQ(::stat((mnt_ / "docs/a.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(st.st_mtime, 1700000000);
    ASSERT_EQ(::stat((mnt_ / "docs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(::stat((mnt_ / "missing").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);

    EXPECT_EQ(slurp(mnt_ / "docs/a.txt"), "hello");

    // Lookups and read-only opens never carry the write bit (it would cancel a queued upload).
    const auto opens = of_kind(drv::request_kind::create);
    ASSERT_FALSE(opens.empty());
    for (const auto& o : opens) {
        EXPECT_EQ(o.access & drv::access_write, 0u) << "open of " << std::string(o.name.begin(), o.name.end());
        EXPECT_EQ(o.disp, drv::disposition::open);
    }
    ASSERT_FALSE(of_kind(drv::request_kind::query).empty());
    for (const auto& r : of_kind(drv::request_kind::read))
        EXPECT_LE(r.length, qmfs::max_io);
    // Every handle the service gave out is closed again (releases come after close() returns).
    EXPECT_TRUE(eventually([&] { return svc_->open_handles() == 0; })) << svc_->open_handles();
}

// The kernel's read-ahead window decides how many reads reach the service at once: a window of one
// read leaves the service idle while each reply travels back.
TEST_F(qmfs_mount, the_read_ahead_window_holds_several_of_the_largest_reads)
{
    std::string device;
    for (const auto& [id, point] : qmfs::mounts())
        if (point == mnt_.string())
            device = id;
    ASSERT_FALSE(device.empty());
    std::ifstream in("/sys/class/bdi/" + device + "/read_ahead_kb");
    std::uint32_t kib = 0;
    ASSERT_TRUE(in >> kib);
    EXPECT_EQ(kib, qmfs::read_ahead_reads * qmfs::max_io / 1024);
    EXPECT_GE(qmfs::read_ahead_reads, 2u);
}

TEST_F(qmfs_mount, a_long_listing_needs_no_open_per_entry)
{
    svc_->put_folder(u"\\many");
    for (int i = 0; i < 50; ++i)
        svc_->put_file(u"\\many\\f" + std::u16string(1, char16_t(u'A' + i % 26)) + char16_t(u'0' + i / 26),
            std::string(static_cast<std::size_t>(i), 'x'));
    ASSERT_TRUE(fs::exists(mnt_ / "many"));
    svc_->clear_requests();
    std::size_t seen = 0;
    for (const auto& e : fs::directory_iterator(mnt_ / "many")) {
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1700000000);
        ++seen;
    }
    EXPECT_EQ(seen, 50u);
    std::size_t entry_opens = 0;
    for (const auto& r : of_kind(drv::request_kind::create))
        entry_opens += r.name.starts_with(u"\\many\\");
    EXPECT_EQ(entry_opens, 0u) << "the listing carried every entry's attributes";
}

TEST_F(qmfs_mount, writes_arrive_in_pieces_and_release_queues_the_upload)
{
    std::string data(300000, '\0');
    std::mt19937 rng(7);
    for (char& c : data)
        c = static_cast<char>(rng());
    {
        std::ofstream out(mnt_ / "new.bin", std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    EXPECT_EQ(svc_->file(u"\\new.bin"), data);
    // The release runs after close() has returned.
    ASSERT_TRUE(eventually([&] { return svc_->open_handles() == 0; }));

    const auto reqs = svc_->requests();
    std::uint64_t written = 0;
    std::size_t last_write = 0;
    std::uint32_t handle = 0;
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        if (reqs[i].kind == drv::request_kind::create && reqs[i].name == u"\\new.bin"
            && reqs[i].disp != drv::disposition::open) {
            EXPECT_EQ(reqs[i].options, drv::open_file_only);
            EXPECT_EQ(reqs[i].access & drv::access_write, drv::access_write);
        }
        if (reqs[i].kind == drv::request_kind::write) {
            EXPECT_LE(reqs[i].length, qmfs::max_io);
            written += reqs[i].length;
            last_write = i;
            handle = reqs[i].handle;
        }
    }
    EXPECT_EQ(written, data.size());
    bool cleaned = false;
    for (std::size_t i = last_write; i < reqs.size(); ++i)
        if (reqs[i].kind == drv::request_kind::cleanup && reqs[i].handle == handle)
            cleaned = reqs[i].write_side == 1;
    EXPECT_TRUE(cleaned) << "cleanup with the write side after the last write";

    EXPECT_EQ(slurp(mnt_ / "new.bin"), data);

    ASSERT_EQ(::truncate((mnt_ / "new.bin").c_str(), 10), 0);
    EXPECT_EQ(svc_->file(u"\\new.bin"), data.substr(0, 10));
    bool resized = false;
    for (const auto& r : of_kind(drv::request_kind::set_info))
        resized |= r.info_class == drv::set_info_size && r.offset == 10;
    EXPECT_TRUE(resized);

    // O_TRUNC on an existing file empties it through a set-size.
    {
        std::ofstream out(mnt_ / "docs/a.txt", std::ios::binary | std::ios::trunc);
        out << "hi";
    }
    EXPECT_EQ(svc_->file(u"\\docs\\a.txt"), "hi");
}

// What cp does per file (create it, write it, close it) costs one request at its release: the
// cleanup that queues the upload gives the handle back too, with no close of its own.
TEST_F(qmfs_mount, a_written_file_is_released_in_one_request)
{
    constexpr int files = 20;
    const std::string data(4096, 'q');
    svc_->clear_requests();
    for (int i = 0; i < files; ++i) {
        const fs::path p = mnt_ / ("small-" + std::to_string(i));
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << p;
        ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(::close(fd), 0);
    }
    ASSERT_TRUE(eventually([&] { return svc_->open_handles() == 0; }));
    for (int i = 0; i < files; ++i) {
        const std::string name = "\\small-" + std::to_string(i);
        EXPECT_EQ(svc_->file(std::u16string(name.begin(), name.end())), data) << name;
    }
    const auto reqs = svc_->requests();
    std::size_t cleanups = 0, closes = 0, writes = 0, creates = 0;
    for (const auto& r : reqs) {
        cleanups += r.kind == drv::request_kind::cleanup && r.close == 1 && r.write_side == 1;
        closes += r.kind == drv::request_kind::close;
        writes += r.kind == drv::request_kind::write;
        creates += r.kind == drv::request_kind::create;
    }
    EXPECT_EQ(cleanups, static_cast<std::size_t>(files)) << "each release: one cleanup that closes";
    EXPECT_EQ(closes, 0u) << "no close request of its own";
    EXPECT_EQ(writes, static_cast<std::size_t>(files));
    // Besides the opens (the lookup of a new name may ask the service too), nothing else.
    EXPECT_EQ(reqs.size(), creates + 2 * files) << "open, write, release";
}

// A new file written in small records (tar writes 10 KiB at a time) reaches the service in as few
// writes as the records allow: each run of records that follow one another goes as one write, no
// later than the close, an fsync or a truncation, and in the order the program wrote. A file whose
// size was set first is written through as before.
TEST_F(qmfs_mount, records_written_to_a_new_file_reach_the_service_gathered_and_in_order)
{
    using span = std::pair<std::uint64_t, std::uint32_t>; // offset, length of a write request
    struct step {
        enum { write, seek_write, sync, truncate } what;
        off_t at = 0;     // seek_write, truncate
        std::size_t length = 0;
    };
    struct case_ {
        const char* name;
        std::vector<step> steps;
        std::vector<span> writes;
    };
    constexpr std::size_t record = 10240;
    constexpr std::size_t big = 100 * 1024;
    const std::vector<case_> cases = {
        {"records_in_order", {{step::write, 0, record}, {step::write, 0, record}, {step::write, 0, 3000}},
         {{0, 2 * record + 3000}}},
        {"a_gap", {{step::write, 0, record}, {step::seek_write, 3 * record, 5000}, {step::write, 0, 100}},
         {{0, record}, {3 * record, 5100}}},
        // Past the bound of one handle's gathered bytes what was gathered goes, and a new run starts.
        {"past_the_bound", {{step::write, 0, big}, {step::write, 0, big}, {step::write, 0, big}, {step::write, 0, big}},
         {{0, 2 * big}, {2 * big, 2 * big}}},
        {"an_fsync", {{step::write, 0, record}, {step::sync}, {step::write, 0, record}},
         {{0, record}, {record, record}}},
        {"a_truncation", {{step::write, 0, 2 * record}, {step::truncate, 5000}, {step::seek_write, 5000, 100}},
         {{0, 2 * record}, {5000, 100}}},
        // A file given its size first streams to the server while it is written: nothing waits.
        {"sized_first", {{step::truncate, 3 * record}, {step::write, 0, record}, {step::write, 0, record}},
         {{0, record}, {record, record}}},
    };
    make_files_written_in(mnt_, 2);
    std::mt19937 rng(17);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("gathered-") + c.name;
        const std::u16string wire = u"\\" + std::u16string(name.begin(), name.end());
        svc_->clear_requests();
        const int fd = ::open((mnt_ / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::string expected;
        off_t pos = 0;
        for (const auto& s : c.steps) {
            if (s.what == step::sync) {
                ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
                EXPECT_EQ(svc_->file(wire), expected) << "the service has every write before fsync returns";
                continue;
            }
            if (s.what == step::truncate) {
                ASSERT_EQ(::ftruncate(fd, s.at), 0) << std::strerror(errno);
                expected.resize(static_cast<std::size_t>(s.at));
                continue;
            }
            if (s.what == step::seek_write)
                pos = s.at;
            std::string data(s.length, '\0');
            for (char& ch : data)
                ch = static_cast<char>(rng());
            ASSERT_EQ(::pwrite(fd, data.data(), data.size(), pos), static_cast<ssize_t>(data.size()));
            if (expected.size() < static_cast<std::size_t>(pos) + data.size())
                expected.resize(static_cast<std::size_t>(pos) + data.size());
            expected.replace(static_cast<std::size_t>(pos), data.size(), data);
            pos += static_cast<off_t>(data.size());
            struct stat st {};
            ASSERT_EQ(::fstat(fd, &st), 0);
            EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size())) << "the size counts what was gathered";
        }
        ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
        EXPECT_TRUE(svc_->file(wire) == expected) << "the service's bytes differ at the close";
        std::vector<span> writes;
        for (const auto& r : of_kind(drv::request_kind::write))
            writes.emplace_back(r.offset, r.length);
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(slurp(mnt_ / name).size(), expected.size());
    }
}

// Gathered bytes are not kept from anybody: a reader opened while the writer still has the file open
// reads them, and a write the service refuses fails the close (or fsync), never passed over.
TEST_F(qmfs_mount, gathered_writes_reach_readers_and_their_failure_reaches_the_close)
{
    make_files_written_in(mnt_, 2);
    const std::string data(10240, 'g');
    const int writer = ::open((mnt_ / "shared.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    ASSERT_EQ(::write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    struct stat st {};
    ASSERT_EQ(::stat((mnt_ / "shared.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
    EXPECT_TRUE(slurp(mnt_ / "shared.bin") == data) << "another handle reads what the writer wrote so far";
    ASSERT_EQ(::write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    const int reader = ::open((mnt_ / "shared.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::write(writer, "tail", 4), 4);
    std::string seen(2 * data.size() + 4, '\0');
    EXPECT_EQ(::pread(reader, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()))
        << "a handle open before the last write reads it too";
    EXPECT_TRUE(seen == data + data + "tail") << "the reader's bytes differ";
    ::close(reader);
    ASSERT_EQ(::close(writer), 0);

    for (const bool by_fsync : {false, true}) {
        SCOPED_TRACE(by_fsync ? "fsync" : "close");
        const std::string name = by_fsync ? "refused-sync" : "refused-close";
        svc_->refuse_writes(u"\\" + std::u16string(name.begin(), name.end()));
        const int fd = ::open((mnt_ / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const ssize_t wrote = ::write(fd, data.data(), data.size());
        int failed_at_sync = 0;
        if (by_fsync && wrote >= 0)
            failed_at_sync = ::fsync(fd) == 0 ? 0 : errno;
        const int closed = ::close(fd);
        const int close_errno = errno;
        if (by_fsync)
            EXPECT_TRUE(wrote < 0 || failed_at_sync == EIO) << "a refused write must fail the write or the fsync";
        else
            EXPECT_TRUE(wrote < 0 || (closed == -1 && close_errno == EIO)) << "a refused write must fail the write or the close";
    }
}

// Gathering costs each close a flush: files written whole (cp of small files) turn it off, and files
// written in pieces turn it on again.
TEST_F(qmfs_mount, files_made_lately_decide_whether_a_new_file_gathers)
{
    const std::vector<std::uint32_t> as_written(3, 10240), gathered{3 * 10240};
    EXPECT_EQ(lengths_of_a_file_written_in_records(*svc_, mnt_ / "first"), as_written)
        << "nothing made yet to go by";
    make_files_written_in(mnt_, 2);
    EXPECT_EQ(lengths_of_a_file_written_in_records(*svc_, mnt_ / "after-pieces"), gathered);
    make_files_written_in(mnt_, 1);
    EXPECT_EQ(lengths_of_a_file_written_in_records(*svc_, mnt_ / "after-whole"), as_written);
    make_files_written_in(mnt_, 3);
    EXPECT_EQ(lengths_of_a_file_written_in_records(*svc_, mnt_ / "again"), gathered);
}

// Programs such as cp size their buffers by the preferred I/O size (and align them to pages): it must
// be the largest write the drive takes, or a copy costs several round trips per largest write.
TEST_F(qmfs_mount, writes_sized_by_the_preferred_io_size_go_out_whole)
{
    const int fd = ::open((mnt_ / "copy.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_blksize, static_cast<blksize_t>(qmfs::max_io));
    const auto chunk = static_cast<std::size_t>(st.st_blksize);
    std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(4096, chunk)), &std::free);
    ASSERT_TRUE(buffer);
    std::string data(3 * chunk, '\0');
    std::mt19937 rng(11);
    for (char& c : data)
        c = static_cast<char>(rng());
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        std::memcpy(buffer.get(), data.data() + at, chunk);
        ASSERT_EQ(::write(fd, buffer.get(), chunk), st.st_blksize);
    }
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(svc_->file(u"\\copy.bin"), data);
    std::vector<std::uint32_t> lengths;
    for (const auto& r : of_kind(drv::request_kind::write))
        lengths.push_back(r.length);
    EXPECT_EQ(lengths, std::vector<std::uint32_t>(3, qmfs::max_io));
}

// A write-only handle's large write at an odd offset goes to the service whole, as the program wrote
// it, and a reader holding the file's pages from before reads the new bytes, not its cached ones.
TEST_F(qmfs_mount, a_write_only_handle_sends_each_write_whole_and_readers_see_it)
{
    // Larger than the write: the size stays, so only the write itself can drop the reader's pages.
    std::string before(2 * qmfs::max_io + 100000, 'a');
    svc_->put_file(u"\\w.bin", before);
    const int reader = ::open((mnt_ / "w.bin").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    std::string seen(before.size(), '\0');
    ASSERT_EQ(::pread(reader, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
    ASSERT_EQ(seen, before);

    const std::size_t length = qmfs::max_io;
    const off_t offset = 65536 + 12345; // neither page- nor block-aligned, across several blocks
    std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(4096, length)), &std::free);
    ASSERT_TRUE(buffer);
    std::mt19937 rng(13);
    for (std::size_t i = 0; i < length; ++i)
        buffer.get()[i] = static_cast<char>(rng());
    svc_->clear_requests();
    const int writer = ::open((mnt_ / "w.bin").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::pwrite(writer, buffer.get(), length, offset), static_cast<ssize_t>(length));
    ASSERT_EQ(::close(writer), 0);

    std::string after = before;
    after.replace(static_cast<std::size_t>(offset), length, buffer.get(), length);
    EXPECT_EQ(svc_->file(u"\\w.bin"), after);
    const auto writes = of_kind(drv::request_kind::write);
    ASSERT_EQ(writes.size(), 1u) << "the write went in pieces";
    EXPECT_EQ(writes[0].offset, static_cast<std::uint64_t>(offset));
    EXPECT_EQ(writes[0].length, length);

    seen.assign(after.size(), '\0');
    EXPECT_EQ(::pread(reader, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
    EXPECT_TRUE(seen == after) << "the reader saw its cached pages";
    ::close(reader);
}

// The kernel asks for a folder's attributes again after every entry made in it. The driver answers
// from the folder's times it was given (for the attribute time-out) and the new entry's; a removal or
// a move out of the folder leaves only the service knowing its time.
TEST_F(qmfs_mount, entries_made_in_a_folder_need_no_stat_of_the_folder)
{
    const fs::path docs = mnt_ / "docs";
    auto folder_opens = [&] {
        std::size_t n = 0;
        for (const auto& r : of_kind(drv::request_kind::create))
            n += r.name == u"\\docs";
        return n;
    };
    struct stat st {};
    ASSERT_EQ(::stat(docs.c_str(), &st), 0);
    svc_->set_made_time(1700000500);
    svc_->clear_requests();
    for (int i = 0; i < 5; ++i) {
        std::ofstream(docs / ("n" + std::to_string(i))) << i;
        ASSERT_EQ(::stat(docs.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1700000500) << "the folder's time is the new entry's";
    }
    ASSERT_EQ(::mkdir((docs / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::stat(docs.c_str(), &st), 0);
    // One at most: a slow machine may pass the attribute time-out once.
    EXPECT_LE(folder_opens(), 1u);

    const std::vector<std::function<int()>> changes{
        [&] { return ::unlink((docs / "a.txt").c_str()); },
        [&] { return ::rename((docs / "n0").c_str(), (mnt_ / "n0").c_str()); },
        [&] { return ::rmdir((docs / "sub").c_str()); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        ASSERT_EQ(changes[i](), 0) << "change " << i;
        svc_->clear_requests();
        ASSERT_EQ(::stat(docs.c_str(), &st), 0);
        EXPECT_EQ(folder_opens(), 1u) << "after change " << i;
    }
}

// A copy into a new folder asks for every name before creating it: in a folder this driver just made
// those lookups need not reach the service. An entry the service comes to know through a listing
// shows at once, and one that appears behind the driver's back within the attribute time-out.
TEST_F(qmfs_mount, lookups_in_a_folder_made_here_stay_in_the_driver_until_it_is_listed)
{
    const fs::path fresh = mnt_ / "fresh";
    ASSERT_EQ(::mkdir(fresh.c_str(), 0755), 0);
    const auto made = std::chrono::steady_clock::now();
    svc_->clear_requests();
    struct stat st {};
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(::stat((fresh / ("none-" + std::to_string(i))).c_str(), &st), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    // Past the attribute time-out (a very slow machine) the service is asked again, rightly.
    if (std::chrono::steady_clock::now() - made < 900ms) {
        EXPECT_TRUE(of_kind(drv::request_kind::create).empty());
    }

    std::ofstream(fresh / "made") << "m";
    EXPECT_EQ(svc_->file(u"\\fresh\\made"), "m");

    // Listed, the folder may hold what the server holds: its lookups go to the service again.
    svc_->put_file(u"\\fresh\\listed", "l");
    EXPECT_EQ(names_in(fresh), (std::set<std::string>{"listed", "made"}));
    EXPECT_EQ(::stat((fresh / "listed").c_str(), &st), 0);
    svc_->clear_requests();
    EXPECT_EQ(::stat((fresh / "none-0").c_str(), &st), -1);
    EXPECT_EQ(of_kind(drv::request_kind::create).size(), 1u);

    const fs::path later = mnt_ / "later";
    ASSERT_EQ(::mkdir(later.c_str(), 0755), 0);
    svc_->put_file(u"\\later\\late", "x");
    EXPECT_TRUE(eventually([&] { return ::stat((later / "late").c_str(), &st) == 0; }));
}

// What an unpacked archive does with each file: make it, write it, set its times, owner and mode
// through the open handle, close it, set its times again by name. The driver answers every stat
// in between from the reply that made the file and what it wrote: the service sees the make, the
// write and the close alone. Past the attribute time-out a change on the server shows.
TEST_F(qmfs_mount, a_file_made_and_given_times_owner_and_mode_costs_only_its_make_write_and_close)
{
    const fs::path fresh = mnt_ / "unpacked";
    ASSERT_EQ(::mkdir(fresh.c_str(), 0700), 0);
    const struct timespec set[2] = {{UTIME_OMIT, 0}, {1577923201, 500}};
    constexpr int files = 8;
    svc_->clear_requests();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < files; ++i) {
        const fs::path f = fresh / ("f" + std::to_string(i));
        const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string data(100 + i, 'x');
        ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
        EXPECT_EQ(::futimens(fd, set), 0) << std::strerror(errno);
        EXPECT_EQ(::fchown(fd, st.st_uid, st.st_gid), 0) << std::strerror(errno);
        EXPECT_EQ(::fchmod(fd, 0644), 0) << std::strerror(errno);
        ASSERT_EQ(::close(fd), 0);
        EXPECT_EQ(::utimensat(AT_FDCWD, f.c_str(), set, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
        EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
        EXPECT_EQ(st.st_mtim.tv_sec, 1577923201);
        EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    }
    const bool in_time = std::chrono::steady_clock::now() - started < 900ms;
    // A release is sent without waiting for its answer: the last one may still be on its way.
    EXPECT_TRUE(eventually([&] { return svc_->open_handles() == 0; }));
    const auto reqs = svc_->requests();
    // A very slow machine passes the attribute time-out and rightly asks the service again.
    if (in_time) {
        std::map<drv::request_kind, int> per_kind;
        for (const auto& r : reqs)
            ++per_kind[r.kind];
        EXPECT_EQ(reqs.size(), 3u * files) << "requests per file: " << double(reqs.size()) / files;
        EXPECT_EQ(per_kind[drv::request_kind::create], files) << "one make each, no stat";
        EXPECT_EQ(per_kind[drv::request_kind::write], files);
        EXPECT_EQ(per_kind[drv::request_kind::cleanup], files) << "each release: one cleanup that closes";
        EXPECT_EQ(per_kind[drv::request_kind::close], 0);
    }
    for (int i = 0; i < files; ++i)
        EXPECT_EQ(svc_->file(u"\\unpacked\\f" + std::u16string(1, char16_t(u'0' + i))), std::string(100 + i, 'x'));

    // Another client rewrites a file: its size shows once what the driver saw has had its time.
    svc_->put_file(u"\\unpacked\\f0", std::string(5000, 'y'));
    struct stat st {};
    EXPECT_TRUE(eventually([&] { return ::stat((fresh / "f0").c_str(), &st) == 0 && st.st_size == 5000; }))
        << st.st_size;
}

TEST_F(qmfs_mount, folders_renames_and_removal)
{
    ASSERT_EQ(::mkdir((mnt_ / "newdir").c_str(), 0755), 0);
    EXPECT_TRUE(svc_->exists(u"\\newdir"));
    EXPECT_EQ(::mkdir((mnt_ / "newdir").c_str(), 0755), -1);
    EXPECT_EQ(errno, EEXIST);

    fs::rename(mnt_ / "docs/a.txt", mnt_ / "newdir/b.txt");
    EXPECT_FALSE(svc_->exists(u"\\docs\\a.txt"));
    EXPECT_EQ(svc_->file(u"\\newdir\\b.txt"), "hello");
    EXPECT_EQ(slurp(mnt_ / "newdir/b.txt"), "hello");

    // Over an existing file: the new content shows (an editor's save). Files put on the server into
    // a folder made on the drive come to its knowledge through a listing.
    svc_->put_file(u"\\newdir\\c.txt", "old");
    names_in(mnt_ / "newdir");
    fs::rename(mnt_ / "newdir/b.txt", mnt_ / "newdir/c.txt");
    EXPECT_EQ(svc_->file(u"\\newdir\\c.txt"), "hello");
    EXPECT_EQ(slurp(mnt_ / "newdir/c.txt"), "hello");

    svc_->put_file(u"\\newdir\\d.txt", "d");
    names_in(mnt_ / "newdir");
    EXPECT_EQ(::syscall(SYS_renameat2, AT_FDCWD, (mnt_ / "newdir/d.txt").c_str(), AT_FDCWD,
                  (mnt_ / "newdir/c.txt").c_str(), RENAME_NOREPLACE),
        -1);
    EXPECT_EQ(errno, EEXIST);

    // A folder moves with everything in it.
    fs::rename(mnt_ / "newdir", mnt_ / "docs/moved");
    EXPECT_EQ(svc_->file(u"\\docs\\moved\\c.txt"), "hello");
    EXPECT_EQ(slurp(mnt_ / "docs/moved/c.txt"), "hello");

    EXPECT_EQ(::rmdir((mnt_ / "docs/moved").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(::unlink((mnt_ / "docs/moved/c.txt").c_str()), 0);
    EXPECT_EQ(::unlink((mnt_ / "docs/moved/d.txt").c_str()), 0);
    EXPECT_FALSE(svc_->exists(u"\\docs\\moved\\c.txt"));
    EXPECT_EQ(::rmdir((mnt_ / "docs/moved").c_str()), 0);
    EXPECT_FALSE(svc_->exists(u"\\docs\\moved"));
    EXPECT_EQ(::unlink((mnt_ / "docs").c_str()), -1);
    EXPECT_EQ(errno, EISDIR);
}

TEST_F(qmfs_mount, a_folder_replaces_only_an_empty_folder_and_kinds_never_mix)
{
    svc_->put_folder(u"\\src");
    svc_->put_file(u"\\src\\inner.txt", "inner");
    svc_->put_folder(u"\\empty");
    svc_->put_folder(u"\\full");
    svc_->put_file(u"\\full\\keep.txt", "keep");
    svc_->put_file(u"\\plain.txt", "plain");

    struct {
        const char* from;
        const char* to;
        int error; // 0: the rename succeeds
    } const cases[] = {
        {"docs/a.txt", "full", EISDIR},
        {"src", "plain.txt", ENOTDIR},
        {"src", "full", ENOTEMPTY},
        {"src", "empty", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        const int rc = ::rename((mnt_ / c.from).c_str(), (mnt_ / c.to).c_str());
        if (c.error == 0) {
            EXPECT_EQ(rc, 0) << std::strerror(errno);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, c.error);
        }
    }
    // Nothing a refused rename touched changed; the empty folder gave way to the moved one.
    EXPECT_EQ(svc_->file(u"\\docs\\a.txt"), "hello");
    EXPECT_EQ(svc_->file(u"\\full\\keep.txt"), "keep");
    EXPECT_EQ(svc_->file(u"\\plain.txt"), "plain");
    EXPECT_FALSE(svc_->exists(u"\\src"));
    EXPECT_EQ(svc_->file(u"\\empty\\inner.txt"), "inner");
    EXPECT_EQ(slurp(mnt_ / "empty/inner.txt"), "inner");
}

// Times and modes programs set stay on the entry: stat, a listing with attributes and a rename
// show them, and none of them is a request to the service.
TEST_F(qmfs_mount, set_times_and_modes_stand_while_the_service_shows_no_change)
{
    const fs::path f = mnt_ / "docs/a.txt";
    const struct timespec set[2] = {{1577923200, 250}, {1577923201, 500}}; // 2020-01-02
    struct attempt {
        const char* what;
        std::function<int()> act;
        std::function<void(const struct stat&)> check;
    };
    const attempt attempts[] = {
        {"touch", [&] { return ::utimensat(AT_FDCWD, f.c_str(), nullptr, 0); },
         [](const struct stat& st) {
             // One moment: the times set to now and the change time they make.
             EXPECT_EQ(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
             EXPECT_EQ(st.st_mtim.tv_nsec, st.st_ctim.tv_nsec);
             EXPECT_EQ(st.st_atim.tv_nsec, st.st_mtim.tv_nsec);
         }},
        {"utimensat", [&] { return ::utimensat(AT_FDCWD, f.c_str(), set, 0); },
         [](const struct stat& st) {
             EXPECT_EQ(st.st_atim.tv_sec, 1577923200);
             EXPECT_EQ(st.st_atim.tv_nsec, 250);
             EXPECT_EQ(st.st_mtim.tv_sec, 1577923201);
             EXPECT_EQ(st.st_mtim.tv_nsec, 500);
         }},
        {"chmod", [&] { return ::chmod(f.c_str(), 0755); },
         [](const struct stat& st) {
             EXPECT_EQ(st.st_mode, S_IFREG | 0755u);
             EXPECT_EQ(st.st_mtim.tv_sec, 1577923201) << "the time set before stays";
         }},
        {"chmod of a folder", [&] { return ::chmod((mnt_ / "docs").c_str(), 0751); },
         [&](const struct stat&) {
             struct stat d {};
             ASSERT_EQ(::stat((mnt_ / "docs").c_str(), &d), 0);
             EXPECT_EQ(d.st_mode, S_IFDIR | 0751u);
         }},
    };
    svc_->clear_requests();
    for (const auto& a : attempts) {
        SCOPED_TRACE(a.what);
        ASSERT_EQ(a.act(), 0) << std::strerror(errno);
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        a.check(st);
    }
    EXPECT_TRUE(of_kind(drv::request_kind::set_info).empty()) << "the service has no place for them";

    // Past the attribute time-out, from a listing with attributes, and under a new name.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(names_in(mnt_ / "docs"), std::set<std::string>{"a.txt"});
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1577923201);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::rename(f.c_str(), (mnt_ / "docs/b.txt").c_str()), 0);
    ASSERT_EQ(::stat((mnt_ / "docs/b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1577923201);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((mnt_ / "docs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u) << "a folder's mode outlives entries coming and going";

    // The server's own change ends them.
    svc_->set_mtime(u"\\docs\\b.txt", 1800000000);
    EXPECT_TRUE(eventually([&] {
        return ::stat((mnt_ / "docs/b.txt").c_str(), &st) == 0 && st.st_mtim.tv_sec == 1800000000;
    })) << st.st_mtim.tv_sec;
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A removed entry's name starts afresh.
    ASSERT_EQ(::chmod((mnt_ / "docs/b.txt").c_str(), 0700), 0);
    ASSERT_EQ(::unlink((mnt_ / "docs/b.txt").c_str()), 0);
    svc_->put_file(u"\\docs\\b.txt", "again");
    EXPECT_TRUE(eventually([&] { return ::stat((mnt_ / "docs/b.txt").c_str(), &st) == 0; }));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A write by a program without CAP_FSETID drops the setuid bit, and the setgid bit of a
// group-executable file, whatever the handle's mode (a write-only handle's writes bypass the
// kernel, which drops them for the others); root's write keeps them, as on a local disk.
TEST_F(qmfs_mount, set_id_bits_go_with_any_write_of_a_program_without_the_right_to_keep_them)
{
    const fs::path f = mnt_ / "docs/a.txt";
    struct writer_case {
        const char* what;
        uid_t uid;
        int flags;
        mode_t after;
    };
    const writer_case cases[] = {
        {"root, write-only", 0, O_WRONLY, 06775},
        {"another user, write-only", 65534, O_WRONLY, 0775},
        {"another user, read-write", 65534, O_RDWR, 0775},
        {"the owner, write-only", owner, O_WRONLY, 0775},
        {"the owner, appending", owner, O_WRONLY | O_APPEND, 0775},
    };
    for (const writer_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(f.c_str(), 06775), 0) << std::strerror(errno);
        const int fd = ::open(f.c_str(), c.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::optional<int> wrote = testsupport::write_as_user_in_child(fd, c.uid, "w");
        ASSERT_EQ(::close(fd), 0);
        ASSERT_EQ(wrote, 0);
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << (st.st_mode & 07777);
    }
}

// rsync's order: write, close, set the time. The upload then gives the file the server's time,
// which must not undo the time set after the write; a write after a set time ends it, and the
// write's own moment stands through its upload's time as well.
TEST_F(qmfs_mount, a_time_set_after_a_write_outlives_the_uploads_new_time_and_a_later_write_ends_it)
{
    const fs::path f = mnt_ / "docs/new.bin";
    std::ofstream(f, std::ios::binary) << "fresh bytes";
    const struct timespec set[2] = {{1577923200, 0}, {1577923200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), set, 0), 0);
    svc_->set_mtime(u"\\docs\\new.bin", 1700000777); // the upload reached the server
    std::this_thread::sleep_for(1500ms);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1577923200);

    struct timespec before {}, after {};
    ::clock_gettime(CLOCK_REALTIME, &before);
    {
        std::ofstream out(f, std::ios::binary | std::ios::app);
        out << "more";
    }
    ::clock_gettime(CLOCK_REALTIME, &after);
    svc_->set_mtime(u"\\docs\\new.bin", 1700000999);
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    const auto ns = [](const struct timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    EXPECT_GE(ns(st.st_mtim), ns(before)) << "a time set before a write must not hide it: " << st.st_mtime;
    EXPECT_LE(ns(st.st_mtim), ns(after)) << "the write's moment, not its upload's: " << st.st_mtime;
}

// New entries take the mode the program asks for, less its umask; a script made executable runs.
TEST_F(qmfs_mount, new_entries_take_the_programs_mode_and_an_executable_runs)
{
    const mode_t old_mask = ::umask(022);
    const int fd = ::open((mnt_ / "docs/run.sh").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    const int made_folder = ::mkdir((mnt_ / "docs/sub").c_str(), 0777);
    ::umask(old_mask);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(made_folder, 0) << std::strerror(errno);
    const std::string script = "#!/bin/sh\necho ran from the drive\n";
    ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    ASSERT_EQ(::close(fd), 0);
    struct stat st {};
    ASSERT_EQ(::stat((mnt_ / "docs/run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat((mnt_ / "docs/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    const std::string run = "'" + (mnt_ / "docs/run.sh").string() + "' 2>&1";
    FILE* p = ::popen(run.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    EXPECT_NE(::pclose(p), 0) << "not executable yet: " << std::string(buf, n);

    ASSERT_EQ(::chmod((mnt_ / "docs/run.sh").c_str(), 0755), 0);
    p = ::popen(run.c_str(), "r");
    ASSERT_NE(p, nullptr);
    const std::size_t m = std::fread(buf, 1, sizeof buf - 1, p);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(std::string(buf, m), "ran from the drive\n");
}

TEST_F(qmfs_mount, names_and_sizes_beyond_a_local_disks_limits_are_refused_at_once)
{
    const std::string longest(255, 'n');
    const std::string too_long(256, 'n');
    EXPECT_EQ(::open((mnt_ / too_long).c_str(), O_CREAT | O_WRONLY, 0600), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(::mkdir((mnt_ / too_long).c_str(), 0700), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(::rename((mnt_ / "docs/a.txt").c_str(), (mnt_ / too_long).c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_FALSE(svc_->exists(u"\\" + std::u16string(256, u'n')));
    EXPECT_EQ(svc_->file(u"\\docs\\a.txt"), "hello");

    const int fd = ::open((mnt_ / longest).c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(svc_->exists(u"\\" + std::u16string(255, u'n')));
    if (fd >= 0) {
        EXPECT_EQ(::ftruncate(fd, 999999999999999LL), -1);
        EXPECT_EQ(errno, EFBIG);
        EXPECT_EQ(::pwrite(fd, "x", 1, 999999999999999LL), -1);
        EXPECT_EQ(errno, EFBIG);
        ::close(fd);
    }
    // None of the refusals reached the service: no request named the long name, asked for the
    // size or wrote.
    for (const auto& r : svc_->requests()) {
        EXPECT_EQ(r.name.find(std::u16string(256, u'n')), std::u16string::npos);
        EXPECT_NE(r.kind, drv::request_kind::write);
        if (r.kind == drv::request_kind::set_info) {
            EXPECT_NE(r.info_class, drv::set_info_size);
        }
    }
    EXPECT_EQ(svc_->file(u"\\" + std::u16string(255, u'n')), "");
}

TEST_F(qmfs_mount, a_name_holding_a_backslash_is_refused)
{
    const std::string bad = (mnt_ / "..\\escape").string();
    EXPECT_EQ(::open(bad.c_str(), O_CREAT | O_WRONLY, 0600), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(::mkdir((mnt_ / "a\\b").c_str(), 0700), -1);
    EXPECT_EQ(errno, EINVAL);
    for (const auto& r : of_kind(drv::request_kind::create))
        EXPECT_EQ(r.name.find(u"escape"), std::u16string::npos);
}

TEST_F(qmfs_mount, write_protection_gives_erofs)
{
    ASSERT_EQ(svc_->write_protect(0, true), 1);
    EXPECT_EQ(svc_->write_protect(7, true), 0);
    errno = 0;
    EXPECT_EQ(::open((mnt_ / "x").c_str(), O_CREAT | O_WRONLY, 0600), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::open((mnt_ / "docs/a.txt").c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::mkdir((mnt_ / "d").c_str(), 0700), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::unlink((mnt_ / "docs/a.txt").c_str()), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::rename((mnt_ / "docs/a.txt").c_str(), (mnt_ / "b").c_str()), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::truncate((mnt_ / "docs/a.txt").c_str(), 0), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(slurp(mnt_ / "docs/a.txt"), "hello");
    EXPECT_EQ(svc_->file(u"\\docs\\a.txt"), "hello");

    ASSERT_EQ(svc_->write_protect(0, false), 1);
    const int fd = ::open((mnt_ / "x").c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(svc_->exists(u"\\x"));
}

TEST_F(qmfs_mount, a_short_read_inside_the_file_is_an_error_not_its_end)
{
    svc_->put_file(u"\\big", std::string(200000, 'b'));
    svc_->short_reads(u"\\big", 1000);
    const int fd = ::open((mnt_ / "big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> buf(65536);
    ssize_t n;
    std::size_t total = 0;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0)
        total += static_cast<std::size_t>(n);
    EXPECT_EQ(n, -1) << "read " << total << " bytes and then end of file";
    EXPECT_EQ(errno, EIO);
    ::close(fd);

    // At the end of the file fewer bytes are simply the end.
    EXPECT_EQ(slurp(mnt_ / "docs/a.txt"), "hello");
}

TEST_F(qmfs_mount, a_change_notice_drops_the_cached_data_of_an_open_file)
{
    const int fd = ::open((mnt_ / "docs/a.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    ASSERT_EQ(::pread(fd, buf, sizeof buf, 0), 5);
    const std::uint32_t handle = svc_->handle_of(u"\\docs\\a.txt");
    ASSERT_NE(handle, 0u);
    // Same size, new bytes: only a dropped page cache shows them.
    svc_->put_file(u"\\docs\\a.txt", "HELLO");
    EXPECT_EQ(svc_->notify(0, handle), 1);
    // The kernel's copy is dropped soon after the notice is answered.
    EXPECT_TRUE(eventually([&] { return ::pread(fd, buf, sizeof buf, 0) == 5 && std::string(buf, 5) == "HELLO"; }))
        << std::string(buf, 5);
    ::close(fd);
    EXPECT_EQ(svc_->notify(0, 0x7777), 0) << "a handle the driver does not hold";
    EXPECT_EQ(svc_->notify(3, handle), 0) << "a drive that is not there";
}

TEST_F(qmfs_mount, statfs_reports_the_volume_figures)
{
    struct statvfs st {};
    ASSERT_EQ(::statvfs(mnt_.c_str(), &st), 0);
    EXPECT_EQ(st.f_frsize, 8u * 512u);
    EXPECT_EQ(st.f_blocks, 1000u);
    EXPECT_EQ(st.f_bavail, 400u);
    EXPECT_EQ(st.f_bfree, 300u);
    bool asked = false;
    for (const auto& r : of_kind(drv::request_kind::volume_info))
        asked |= r.info_class == drv::volume_full_size;
    EXPECT_TRUE(asked);
}

TEST_F(qmfs_mount, a_removal_is_acknowledged_then_the_drive_goes)
{
    ASSERT_EQ(svc_->mount(0, 2, owner, false), 1);
    EXPECT_EQ(svc_->wait_ack(2, 5000), std::optional<std::uint8_t>(1));
    EXPECT_TRUE(svc_->wait_gone(0, 5000));
    EXPECT_TRUE(eventually([&] { return !is_mounted(mnt_); }));
    EXPECT_TRUE(eventually([&] { return svc_->getnconn()->connections == 0; }));

    // A new drive under the next index mounts again.
    ASSERT_EQ(svc_->mount(1, 3, owner), 1);
    EXPECT_EQ(svc_->wait_ack(3, 5000), std::optional<std::uint8_t>(1));
    EXPECT_TRUE(is_mounted(platform::paths::volume_path(1)));
    EXPECT_EQ(slurp(platform::paths::volume_path(1) / "docs/a.txt"), "hello");
}

TEST_F(qmfs_mount, the_services_end_fails_waiting_calls_and_unmounts_every_volume)
{
    ASSERT_EQ(svc_->mount(5, 2, owner), 1);
    ASSERT_EQ(svc_->wait_ack(2, 5000), std::optional<std::uint8_t>(1));
    const fs::path second = platform::paths::volume_path(5);
    ASSERT_TRUE(is_mounted(second));

    svc_->stall_reads(u"\\docs\\a.txt");
    auto reader = std::async(std::launch::async, [&] {
        const int fd = ::open((mnt_ / "docs/a.txt").c_str(), O_RDONLY);
        if (fd < 0)
            return std::make_pair(ssize_t(-2), 0);
        char buf[16];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        const int err = errno;
        ::close(fd);
        return std::make_pair(n, err);
    });
    ASSERT_TRUE(eventually([&] { return !of_kind(drv::request_kind::read).empty(); }));
    svc_->close_pipe();

    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "a waiting read hangs";
    const auto [n, err] = reader.get();
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, EIO);
    EXPECT_TRUE(eventually([&] { return !is_mounted(mnt_) && !is_mounted(second); }));

    // qmfs waits for the next service, which starts from an empty table.
    svc_.reset();
    svc_ = std::make_unique<fake_service>();
    EXPECT_TRUE(eventually([&] { return svc_->getnconn()->connections == 0; }));
    ASSERT_TRUE(svc_->connect_pipe());
    svc_->put_file(u"\\again", "yes");
    ASSERT_EQ(svc_->mount(0, 1, owner), 1);
    EXPECT_EQ(svc_->wait_ack(1, 5000), std::optional<std::uint8_t>(1));
    EXPECT_EQ(slurp(mnt_ / "again"), "yes");
}

} // namespace

namespace {

TEST_F(qmfs_mount, a_restarted_driver_mounts_over_what_a_crashed_one_left)
{
    proc_->kill();
    EXPECT_TRUE(is_mounted(mnt_)) << "the dead volume stays until someone detaches it";
    svc_.reset();
    proc_ = std::make_unique<qmfs_process>(root_);
    svc_ = std::make_unique<fake_service>();
    ASSERT_TRUE(svc_->getnconn());
    ASSERT_TRUE(svc_->connect_pipe());
    svc_->put_file(u"\\fresh", "new");
    ASSERT_EQ(svc_->mount(0, 1, owner), 1);
    ASSERT_EQ(svc_->wait_ack(1, 5000), std::optional<std::uint8_t>(1)) << proc_->log();
    EXPECT_EQ(slurp(mnt_ / "fresh"), "new");
    // The dead volume was detached, not merely covered.
    const auto points = mount_points();
    EXPECT_EQ(std::count(points.begin(), points.end(), mnt_.string()), 1);
}

} // namespace

namespace {

// Large reads take their bytes from the cache file the service names, never through the pipe:
// the cache file comes once, every read that asks is answered in it, the bytes the kernel gets
// are the right ones, and every pin goes back to the service.
TEST_F(qmfs_mount, large_reads_come_from_the_cache_file_and_release_their_blocks)
{
    std::string data(3 * 1024 * 1024 + 12345, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 13 + i / 4093);
    svc_->put_file(u"\\big", data);
    svc_->map_reads();
    EXPECT_EQ(slurp(mnt_ / "big"), data);

    std::set<std::uint64_t> pinned;
    std::size_t asked = 0;
    for (const auto& r : of_kind(drv::request_kind::read)) {
        if (!r.mapped)
            continue;
        ++asked;
        EXPECT_EQ(r.data_bytes, 0u) << "a read at " << r.offset << " came with its data";
        EXPECT_NE(r.pin, 0u);
        pinned.insert(r.pin);
    }
    EXPECT_GT(asked, 0u) << "no read asked for the cache file";
    EXPECT_TRUE(eventually([&] {
        std::set<std::uint64_t> released;
        for (const auto& r : of_kind(drv::request_kind::release))
            released.insert(r.pins.begin(), r.pins.end());
        return released == pinned;
    })) << "a pin was never released";
    // Reads the kernel sends side by side before the first answer may each get it; once the driver
    // holds it, no later read brings it again.
    const std::size_t descriptors = svc_->descriptors_sent();
    EXPECT_GE(descriptors, 1u);
    svc_->put_file(u"\\big2", data);
    EXPECT_EQ(slurp(mnt_ / "big2"), data);
    EXPECT_EQ(svc_->descriptors_sent(), descriptors) << "the cache file goes to the driver once";

    // Small reads still come with their data.
    EXPECT_EQ(slurp(mnt_ / "docs/a.txt"), "hello");
}

} // namespace
