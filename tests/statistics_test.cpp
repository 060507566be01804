// Drive statistics end to end: the real service program with a WebDAV drive on Apache mod_dav, files
// read and written through the drive, and the activity fetched with the client library's calls.

#include "api/qmapi.h"
#include "protocol/cmd_client_records.hpp"
#include "tests/support/service_drives.hpp"

#include <cstring>

namespace {

using namespace testsupport;

struct seen_op {
    std::uint32_t flags;
    std::uint64_t offset, size;
    std::string path;
};

struct activity {
    std::vector<seen_op> longs, shorts;
    bool empty() const { return longs.empty() && shorts.empty(); }
};

class DriveStatistics : public service_drive_test {
protected:
    void TearDown() override
    {
        QuillmapShutdown();
        service_drive_test::TearDown();
    }

    // One ObtainStatistics call, drive by drive.
    static std::vector<activity> obtain(const char* letters)
    {
        void* block = nullptr;
        EXPECT_EQ(ObtainStatistics(letters, &block), 0);
        std::vector<activity> out;
        if (!block) return out;
        const auto* drives = static_cast<const QMSTAT_DRIVE*>(block);
        for (std::size_t i = 0; i < std::strlen(letters); ++i) {
            activity a;
            for (std::uint32_t k = 0; k < drives[i].LongCount; ++k) {
                const auto& e = drives[i].Long[k];
                a.longs.push_back({ e.Flags, e.Offset, e.Size, e.Path ? e.Path : "" });
            }
            for (std::uint32_t k = 0; k < drives[i].ShortCount; ++k) {
                const auto& e = drives[i].Short[k];
                a.shorts.push_back({ e.Flags, 0, 0, e.Path ? e.Path : "" });
            }
            out.push_back(std::move(a));
        }
        FreeStatistics(block);
        return out;
    }

    // Fetches until an ended operation of this kind on this path was reported; everything reported
    // on the way is kept in `all`.
    static std::optional<seen_op> wait_for(std::uint32_t kind, const std::string& path, activity& all)
    {
        std::optional<seen_op> found;
        eventually([&] {
            auto now = obtain("X");
            if (now.empty()) return false;
            for (auto* list : { &now[0].longs, &now[0].shorts })
                for (const auto& op : *list) {
                    (list == &now[0].longs ? all.longs : all.shorts).push_back(op);
                    if (op.flags == kind && op.path == path) found = op;
                }
            return found.has_value();
        }, 20s);
        return found;
    }
};

TEST_F(DriveStatistics, ReadsWritesAndFolderChangesAreCountedOnceEach)
{
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site("X")).result, 0);
    ASSERT_EQ(QuillmapStartup(), 0);
    const fs::path x = link('X');

    // Before any subscription nothing is gathered; a letter without drive stays empty.
    ASSERT_EQ(SetStatisticsToGather("X", 256 | 512 | 2048 | 4096 | 8192), 0);
    auto none = obtain("XQ");
    ASSERT_EQ(none.size(), 2u);
    EXPECT_TRUE(none[1].empty()) << "Q has no drive";

    // A read of a file not cached goes to the server: one long record, reported once, ended.
    std::string text;
    {
        std::ifstream in(x / "hello.txt");
        std::getline(in, text);
    }
    EXPECT_EQ(text, "hello");
    activity all;
    auto read = wait_for(256, "/hello.txt", all);
    ASSERT_TRUE(read) << "the read of hello.txt";
    EXPECT_EQ(read->offset, 0u);
    EXPECT_EQ(read->size, 5u) << "the bytes the server delivered";
    const auto again = obtain("X");
    for (const auto& op : again[0].longs)
        EXPECT_FALSE(op.flags == 256 && op.path == "/hello.txt") << "an ended read is reported only once";

    // Listings are not in the mask: never recorded.
    for (const auto& op : all.shorts)
        EXPECT_NE(op.flags & 1024u, 1024u) << op.path;

    // A new file reaches the server as an upload; a folder is made, a file renamed and deleted.
    {
        std::ofstream out(x / "new.txt");
        out << "0123456789";
    }
    auto upload = wait_for(512, "/new.txt", all);
    ASSERT_TRUE(upload) << "the upload of new.txt";
    EXPECT_EQ(upload->size, 10u);
    EXPECT_EQ(server_->read_file("new.txt"), "0123456789");

    fs::create_directory(x / "folder");
    EXPECT_TRUE(wait_for(8192, "/folder", all)) << "the folder made";
    fs::rename(x / "new.txt", x / "folder" / "moved.txt");
    EXPECT_TRUE(wait_for(4096, "/new.txt", all)) << "the rename, named by the old path";
    fs::remove(x / "folder" / "moved.txt");
    EXPECT_TRUE(wait_for(2048, "/folder/moved.txt", all)) << "the delete";

    // Unsubscribed: nothing more is gathered for this client.
    ASSERT_EQ(SetStatisticsToGather("X", 0), 0);
    {
        std::ofstream out(x / "later.txt");
        out << "x";
    }
    EXPECT_TRUE(eventually([&] { return server_->read_file("later.txt") == "x"; }, 20s));
    EXPECT_TRUE(obtain("X")[0].empty());
}

// Each requested letter keeps its own place in the block, also after a letter without a drive.
TEST_F(DriveStatistics, ALetterWithoutADriveKeepsItsPlace)
{
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site("X")).result, 0);
    ASSERT_EQ(QuillmapStartup(), 0);
    ASSERT_EQ(SetStatisticsToGather("X", 256), 0);
    std::ifstream(link('X') / "hello.txt").get();

    std::vector<activity> seen;
    ASSERT_TRUE(eventually([&] {
        seen = obtain("QXW");
        return seen.size() == 3 && !seen[1].empty();
    }, 20s)) << "the read of hello.txt under X";
    EXPECT_TRUE(seen[0].empty()) << "Q has no drive";
    EXPECT_TRUE(seen[2].empty()) << "W has no drive";
    ASSERT_EQ(seen[1].longs.size(), 1u);
    EXPECT_EQ(seen[1].longs[0].path, "/hello.txt");
}

// Another user's client cannot watch the files of a drive it did not mount.
TEST_F(DriveStatistics, AnotherUsersDriveCannotBeWatched)
{
    auto owner = connect();
    ASSERT_EQ(mount(owner, site("X")).result, 0);
    auto other = connect_as_nobody();
    ASSERT_TRUE(other.valid());
    EXPECT_FALSE(command_ok(other, write_sstg(256, "X"))) << "X is not this user's";
    EXPECT_TRUE(command_ok(owner, write_sstg(256, "X")));

    std::ifstream(link('X') / "hello.txt").get();
    for (auto* pipe : { &owner, &other }) {
        ASSERT_EQ(pipe->write(write_us("X")).status, pipe_status::ok);
        auto r = reply(*pipe);
        ASSERT_TRUE(r && r->size() >= 28);
        platform::byte_reader header(std::span<const std::uint8_t>(*r).subspan(12, 16));
        header.skip(4);
        const std::uint32_t long_count = header.u32();
        if (pipe == &owner) {
            EXPECT_EQ(long_count, 1u) << "the owner sees the read";
        } else {
            EXPECT_EQ(long_count, 0u) << "the other user sees nothing";
        }
    }
}

// A client that asked for extended statistics ('gver' flag 1) gets the wider records.
TEST_F(DriveStatistics, ExtendedRecordsAfterTheVersionFlag)
{
    auto pipe = connect();
    ASSERT_EQ(mount(pipe, site("X")).result, 0);
    ASSERT_EQ(pipe.write(write_gver(1)).status, pipe_status::ok);
    ASSERT_TRUE(reply(pipe));
    ASSERT_TRUE(command_ok(pipe, write_sstg(256, "X")));
    std::ifstream(link('X') / "hello.txt").get();

    std::optional<bytes_t> r;
    ASSERT_TRUE(eventually([&] {
        EXPECT_EQ(pipe.write(write_us("X")).status, pipe_status::ok);
        r = reply(pipe);
        return r && r->size() > 36 && (*r)[12 + 8] == 1;  // one long record, count at +8
    }));
    platform::byte_reader header(std::span<const std::uint8_t>(*r).subspan(12, 24));
    const std::uint32_t long_at = header.u32();
    EXPECT_EQ(header.u32(), 0u);
    EXPECT_EQ(header.u32(), 1u);
    EXPECT_EQ(long_at, 36u) << "the array follows the 24-byte header";
    platform::byte_reader entry(std::span<const std::uint8_t>(*r).subspan(long_at, 36));
    EXPECT_EQ(entry.u32() & ~1u, 256u);
    entry.skip(16);
    const std::uint32_t path_at = entry.u32();
    ASSERT_EQ(path_at, long_at + 36) << "the path follows the array";
    ASSERT_EQ(r->back(), 0) << "the text ends the message";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data() + path_at)), "/hello.txt");
}

} // namespace
