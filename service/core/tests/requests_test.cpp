// The driver-request handlers against drives whose trees sit over an in-memory server: per kind,
// request bytes in and reply bytes out; then the handle checks and malformed requests.

#include "protocol/driver_records.hpp"
#include "service/cache/cache_fs.hpp"
#include "service/core/requests/driver_handles.hpp"
#include "service/core/requests/handle_request.hpp"
#include "service/core/tests/request_bytes.hpp"
#include "service/core/tests/request_drives.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace requests::testing {
namespace {

// Names the first differing offset, which is what a layout failure needs.
std::string first_difference(const bytes& got, const bytes& want)
{
    // Equal buffers give "same". Otherwise i stops at the first mismatch or at the shorter length,
    // and the byte pair is printed only when i lies inside both. For example, got {1,2,3} and want
    // {1,9} give "sizes 3/2, first difference at 1: 2 instead of 9".
    if (got == want)
        return "same";
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) + ", first difference at " +
           std::to_string(i) + (i < got.size() && i < want.size()
                                    ? ": " + std::to_string(got[i]) + " instead of " + std::to_string(want[i])
                                    : "");
}

// These go in the low 4 bits of the header's kind word, and message() puts the drive index above
// them. So kind 2 on drive 300 gives 2 | (300 << 4) = 0x12C2.
constexpr std::uint32_t k_read = 0, k_write = 1, k_volume = 2, k_label = 3, k_create = 4, k_query = 5,
                        k_set_info = 6, k_close = 8, k_cleanup = 10;

// Each test starts with drive X: at index 0 over a server holding /a, /a/f.txt and /b.txt, with
// its cache in a fresh temporary folder. Teardown checks every drive for pending changes, pins and
// held handles before removing the folder.
class requests_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so pattern ends up as the created
        // folder's path.
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-requests-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The server times 1000 and 2000 given here come back as FILETIMEs in the open and list
        // replies.
        table_.drives.push_back(add_drive(u"X:"));
        server().put_folder("/a");
        server().put_file("/a/f.txt", "in folder a", 1000);
        server().put_file("/b.txt", "bee contents", 2000);
    }

    void TearDown() override
    {
        // Null entries come from tests that resize the table to place a drive at a high index.
        for (auto& d : table_.drives) {
            if (!d)
                continue;
            // Drained first, because a queued change still holds the tree; checking pins before
            // the queue empties would count that hold.
            EXPECT_TRUE(d->drain());
            for (const auto& p : d->geo().check_invariants())
                ADD_FAILURE() << "tree invariant: " << p;
            EXPECT_EQ(d->geo().root()->pins.load(), 0) << "a handle or a change still holds the tree";
            EXPECT_EQ(handles_of(d)->held(), 0u) << "the driver still holds handles";
        }
        table_.drives.clear();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::shared_ptr<test_drive> add_drive(std::u16string mount_point)
    {
        // Each drive gets the next cache number, so no two drives of one test share a number.
        return std::make_shared<test_drive>(dir_ + "/cache", next_cache_++, std::move(mount_point));
    }

    // Drive 0 by default, which is the fixture's X:.
    filesys::testing::fake_network_layer& server(std::size_t drive = 0) { return table_.drives.at(drive)->server; }

    // The one reply a request gets; empty when it gets none.
    bytes call(const bytes& request)
    {
        // A fresh collector for each call keeps earlier replies out of this one. A request is
        // expected to get at most one reply.
        reply_collector sent;
        handle_request(table_, buffer_, request, sent);
        EXPECT_LE(sent.replies.size(), 1u);
        // Callers that index into the reply rely on its size, and a missing reply comes back
        // empty.
        return sent.replies.empty() ? bytes{} : sent.replies.front();
    }

    bytes create(std::u16string_view name, std::uint32_t disposition = 2, std::uint32_t options = 0,
                 std::uint32_t access = 0, std::uint32_t drive = 0)
    {
        // After the header come options, access, a zero word and the disposition, then 8 zero
        // bytes, then the name's byte count and its UTF-16 units. Request id 77 comes back in the
        // reply head.
        return call(message(k_create, drive, 77, 0)
                        .u32(options)
                        .u32(access)
                        .u32(0)
                        .u32(disposition)
                        .zeros(8)
                        .u32(static_cast<std::uint32_t>(name.size() * 2))
                        .text(name)
                        .done());
    }

    // Opens an entry as the driver does and returns its handle.
    std::uint32_t open(std::u16string_view name, std::uint32_t disposition = 2, std::uint32_t options = 0,
                       std::uint32_t access = 0, std::uint32_t drive = 0)
    {
        bytes reply = create(name, disposition, options, access, drive);
        // An open reply is 80 bytes: status at 16, information at 20, the folder flag at 24 and
        // the handle at 28.
        EXPECT_EQ(reply.size(), 80u);
        if (reply.size() != 80)
            return 0;
        EXPECT_EQ(le32(reply, 16), 0u) << "open status";
        // A failed open returns handle 0 here, as do a short reply and a wrong size.
        return le32(reply, 28);
    }

    // What the driver sends when its handle goes: cleanup of the sides, then close.
    void close(std::uint32_t handle, bool write_side = false, std::uint32_t drive = 0)
    {
        // The third byte is zero, so the cleanup keeps the handle and the close that follows gives
        // it back. Neither reply is checked.
        call(message(k_cleanup, drive, 5, handle).u8(write_side ? 1 : 0).u8(1).zeros(2).done());
        call(message(k_close, drive, 6, handle).done());
    }

    bytes read(std::uint32_t handle, std::uint64_t offset, std::uint32_t length, std::uint32_t drive = 0)
    {
        // The offset is 64 bits, then the length is 32. Request id 9 is what every read layout
        // here expects in its head.
        return call(message(k_read, drive, 9, handle).u64(offset).u32(length).done());
    }

    std::string read_text(std::uint32_t handle, std::uint64_t offset, std::uint32_t length)
    {
        bytes r = read(handle, offset, length);
        // The reply states its data length at 16, and the data start at 20. A failure states 0,
        // which gives an empty string.
        std::uint32_t n = le32(r, 16);
        return std::string(r.begin() + 20, r.begin() + 20 + n);
    }

    bytes write(std::uint32_t handle, std::uint64_t offset, std::string_view data)
    {
        // The data bytes follow the 32-bit length raw, one byte per char, and request id 10 is
        // expected back.
        message m(k_write, 0, 10, handle);
        m.u64(offset).u32(static_cast<std::uint32_t>(data.size()));
        for (char c : data)
            m.u8(static_cast<std::uint8_t>(c));
        return call(m.done());
    }

    bytes set_info(std::uint32_t handle, std::uint32_t info_class, const std::function<void(message&)>& fields,
                   std::uint32_t drive = 0)
    {
        message m(k_set_info, drive, 12, handle);
        // The information class comes first, then 4 zero bytes, then whatever fields the class
        // takes.
        m.u32(info_class).zeros(4);
        fields(m);
        return call(m.done());
    }

    bytes rename(std::uint32_t handle, std::uint8_t replace, std::uint8_t target_drive, std::uint32_t target_folder,
                 std::u16string_view name, std::uint32_t drive = 0)
    {
        // Class 7 takes the replace flag, a target drive byte, 2 zero bytes and a target folder
        // handle, then the new name's byte count and its UTF-16 units.
        return set_info(handle, 7, [&](message& m) {
            m.u8(replace).u8(target_drive).zeros(2).u32(target_folder);
            m.u32(static_cast<std::uint32_t>(name.size() * 2)).text(name);
        }, drive);
    }

    std::vector<std::u16string> list_names(std::uint32_t folder, std::int32_t max = -1)
    {
        // The folder goes in the header's handle slot and the maximum is a 32-bit word, so -1
        // becomes 0xFFFFFFFF.
        bytes r = call(message(k_query, 0, 11, folder).u32(static_cast<std::uint32_t>(max)).done());
        std::vector<std::u16string> names;
        // Records start after a 24-byte head whose word at 16 is their count.
        std::size_t at = 24;
        for (std::uint32_t i = 0; i < le32(r, 16); ++i) {
            // Within a record, its own size is at 0, the name's byte count at 64 and the UTF-16
            // name from 68, as in ListRecords: 88 − 24 = 64.
            std::uint32_t name_bytes = le32(r, at + 64);
            std::u16string name;
            for (std::uint32_t c = 0; c < name_bytes / 2; ++c)
                name.push_back(static_cast<char16_t>(r.at(at + 68 + 2 * c) | (r.at(at + 69 + 2 * c) << 8)));
            names.push_back(name);
            // Records are stepped by their stated size, and the walk must land exactly on the
            // reply's end.
            at += le32(r, at);
        }
        EXPECT_EQ(at, r.size());
        return names;
    }

    std::string dir_;
    unsigned next_cache_ = 1;
    test_drive_table table_;
    // One buffer is handed to every handle_request call, as a worker reuses its buffer between
    // requests.
    bytes buffer_;
};

// ---- read (kind 0) -------------------------------------------------------------------------------

TEST_F(requests_test, ReadReplyStatesTwentyThreePlusN)
{
    std::uint32_t h = open(u"\\b.txt");
    // The size is 23 + N while the data start at 20. So 3 bytes from offset 2 of "bee contents"
    // ("e c") give a 26-byte reply ending in 3 zero bytes.
    bytes expected = layout(23 + 3).head(0, 9).u32(16, 3).text(20, "e c");
    EXPECT_EQ(read(h, 2, 3), expected);
    // Past the end of the file: no data, and still the 23-byte reply.
    EXPECT_EQ(read(h, 100, 10), layout(23).head(0, 9).get());
    close(h);
}

TEST_F(requests_test, ReadFailuresAnswerNoData)
{
    const bytes none = layout(23).head(0, 9);
    std::uint32_t file = open(u"\\b.txt");
    std::uint32_t folder = open(u"\\a");

    // Index 3 is past the table's one drive.
    EXPECT_EQ(read(file, 0, 5, 3), none) << "missing drive";
    EXPECT_EQ(read(folder, 0, 5), none) << "a folder";
    EXPECT_EQ(read(file + 1, 0, 5), none) << "a handle never given out";
    // 23 + 0xFFFFFFF0 does not fit in 32 bits. The expected answer is the plain failure reply.
    EXPECT_EQ(read(file, 0, 0xFFFFFFF0u), none) << "a length that would wrap the reply size";
    EXPECT_EQ(call(message(k_read, 0, 9, file).u64(0).done()), none) << "no length field";

    // The server fails the fetch: no data, never part of it.
    using filesys::testing::fake_network_layer;
    // The tree fetches missing blocks as a block list, or range by range with read-ahead.
    for (auto fetch : {fake_network_layer::op_read, fake_network_layer::op_blocks})
        server().fail_next(fetch, 100);
    // Both fetch operations are armed to fail, so the read fails whichever path the tree takes.
    EXPECT_EQ(read(file, 0, 12), none);
    // Both operations are called again with 0 before the next read, which must then fetch the
    // whole file.
    for (auto fetch : {fake_network_layer::op_read, fake_network_layer::op_blocks})
        server().fail_next(fetch, 0);
    EXPECT_EQ(read_text(file, 0, 12), "bee contents") << "the next read fetches again";
    close(folder);
    close(file);
    // Once both closes have run, the handle answers like one never given out.
    EXPECT_EQ(read(file, 0, 5), none) << "a closed handle";
}

// A read over several cache blocks goes to the driver straight from the cache when the driver has
// room for the reply; when it has none, the same reply goes from the worker's buffer.
TEST_F(requests_test, ReadRepliesGoStraightFromTheCacheWhenTheDriverHasRoom)
{
    // Four blocks of 65536 plus 100 bytes, with a pattern that changes per byte and per block, so
    // a misplaced block shows.
    std::string data(4 * 65536 + 100, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 131 + i / 65536);
    server().put_file("/big.bin", data, 3000);
    const std::uint32_t h = open(u"\\big.bin");
    ASSERT_NE(h, 0u);
    // The read starts 300 bytes before the first block boundary and runs for 3 blocks, so it spans
    // four cache blocks: 65236 to 261843.
    const std::uint64_t offset = 65536 - 300;
    const std::uint32_t length = 3 * 65536;
    const bytes expected =
        layout(23 + length).head(0, 9).u32(16, length).text(20, std::string_view(data).substr(offset, length));
    for (bool room : {true, false}) {
        SCOPED_TRACE(room ? "room" : "no room");
        // Bytes the read must leave alone when its data go straight from the cache.
        buffer_.assign(length, 0xEE);
        reply_collector sent;
        sent.room = room;
        // Called directly rather than through call(), so that the room flag can be set on the
        // collector.
        handle_request(table_, buffer_, message(k_read, 0, 9, h).u64(offset).u32(length).done(), sent);
        ASSERT_EQ(sent.replies.size(), 1u);
        EXPECT_EQ(sent.replies.front(), expected);
        // With no room, send_now refuses; sent_now is then false, which shows the reply went
        // through plain send instead.
        EXPECT_EQ(sent.sent_now.front(), room);
        const bool untouched = std::all_of(buffer_.begin(), buffer_.end(), [](std::uint8_t b) { return b == 0xEE; });
        EXPECT_EQ(untouched, room) << "the data were copied into the worker's buffer";
    }
    close(h);
}

// A driver that asks for it gets a large read as places in the cache file: the reply carries none of
// the bytes, the descriptor comes with the first reply of a store only, and the blocks stay pinned
// until the driver releases them. Small reads, reads past the pin bound and replies that cannot
// carry the descriptor come with their data as before.
TEST_F(requests_test, MappedReadsNameTheirBytesInTheCacheFileUntilReleased)
{
    std::string data(6 * 65536 + 100, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 65536);
    server().put_file("/big.bin", data, 3000);
    const std::uint32_t h = open(u"\\big.bin");
    ASSERT_NE(h, 0u);
    ::cache_fs& store = table_.drives[0]->geo().cache_store();
    // The trailing 64-bit word is the store whose file the driver already holds: 0 at first, then
    // the store id from the first reply.
    auto mapped_read = [&](reply_collector& sent, std::uint64_t offset, std::uint32_t length, std::uint64_t held) {
        handle_request(table_, buffer_, message(k_read, 0, 9, h).u64(offset).u32(length).u64(held).done(), sent);
    };
    // What the extents name in the descriptor.
    auto bytes_at = [](int fd, const drv::mapped_read_reply& m) {
        std::string out;
        for (const auto& e : m.extents) {
            std::string part(e.length, '\0');
            // pread reads at each extent's offset without moving the descriptor's position, so the
            // extents can be checked in any order through the one copy.
            EXPECT_EQ(::pread(fd, part.data(), part.size(), static_cast<off_t>(e.offset)), static_cast<ssize_t>(e.length));
            out += part;
        }
        return out;
    };

    const std::uint64_t offset = 65536 - 300;
    const std::uint32_t length = 3 * 65536;
    reply_collector first;
    mapped_read(first, offset, length, 0);
    ASSERT_EQ(first.replies.size(), 1u);
    const auto m = drv::decode_mapped_read_reply(first.replies[0]);
    ASSERT_TRUE(m) << "a data reply of " << first.replies[0].size() << " bytes";
    EXPECT_FALSE(drv::decode_read_reply(first.replies[0])) << "a mapped reply is never taken for data";
    EXPECT_LT(first.replies[0].size(), 256u) << "the reply carries none of the bytes";
    EXPECT_EQ(m->h.request_id, 9u);
    EXPECT_EQ(m->length, length);
    EXPECT_EQ(m->store, store.store_id());
    // fd_of stores 1 plus the index in fds, so 1 means this reply carried the first descriptor.
    ASSERT_EQ(first.fd_of[0], 1u) << "the first mapped reply brings the cache file";
    const int fd = first.fds[0].get();
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY) << "the driver only reads the cache file";
    EXPECT_EQ(bytes_at(fd, *m), data.substr(offset, length));
    EXPECT_EQ(store.pinned_count(), 1u);

    reply_collector again;
    // Passing the first reply's store id tells the handler the driver already has that file.
    mapped_read(again, 2 * 65536, 65536, m->store);
    const auto m2 = drv::decode_mapped_read_reply(again.replies.at(0));
    ASSERT_TRUE(m2);
    EXPECT_EQ(again.fd_of[0], 0u) << "a driver holding this store's file gets no second descriptor";
    EXPECT_EQ(bytes_at(fd, *m2), data.substr(2 * 65536, 65536));
    EXPECT_EQ(store.pinned_count(), 2u);

    // One release frees both; it gets no reply, and an unknown pin changes nothing.
    reply_collector released;
    // Kind 15 carries a count of 3 and three pins, the last of them unknown, and it expects no
    // reply.
    handle_request(table_, buffer_, message(15, 0, 0, 0).u32(3).u64(m->pin).u64(m2->pin).u64(12345).done(), released);
    EXPECT_TRUE(released.replies.empty());
    EXPECT_EQ(store.pinned_count(), 0u);

    // Small reads and reads whose reply cannot bring the descriptor come with their data.
    reply_collector small;
    mapped_read(small, 10, 100, 0);
    EXPECT_EQ(small.replies.at(0), layout(23 + 100).head(0, 9).u32(16, 100).text(20, std::string_view(data).substr(10, 100)).get());
    reply_collector no_fd;
    no_fd.pass_fds = false;
    // pass_fds false makes send_with_fd refuse, and the expected answer is then a data reply.
    mapped_read(no_fd, offset, length, 0);
    ASSERT_EQ(no_fd.replies.size(), 1u);
    const auto data_reply = drv::decode_read_reply(no_fd.replies[0]);
    ASSERT_TRUE(data_reply);
    EXPECT_EQ(std::string(data_reply->data.begin(), data_reply->data.end()), data.substr(offset, length));
    EXPECT_EQ(store.pinned_count(), 0u) << "the pin of a reply that could not go is released";

    // Pins are bounded: past the bound the reads come with their data, still right.
    std::vector<std::uint64_t> pins;
    // max_pins + 1 reads with the store held: exactly max_pins come back mapped and the rest come
    // with their data.
    for (std::size_t i = 0; i <= ::cache_fs::max_pins; ++i) {
        reply_collector sent;
        mapped_read(sent, 65536, 65536, m->store);
        if (const auto p = drv::decode_mapped_read_reply(sent.replies.at(0))) {
            pins.push_back(p->pin);
            continue;
        }
        const auto d = drv::decode_read_reply(sent.replies.at(0));
        ASSERT_TRUE(d);
        EXPECT_EQ(std::string(d->data.begin(), d->data.end()), data.substr(65536, 65536));
    }
    EXPECT_EQ(pins.size(), ::cache_fs::max_pins);
    EXPECT_EQ(store.pinned_count(), ::cache_fs::max_pins);
    // Unpinned directly in the store so that teardown finds no pins.
    store.unpin(pins);
    EXPECT_EQ(store.pinned_count(), 0u);
    close(h);
}

// ---- write (kind 1) ------------------------------------------------------------------------------

TEST_F(requests_test, WriteAnswersTheLengthAndChangesTheServerAfterCleanup)
{
    std::uint32_t h = open(u"\\b.txt", 2, 0, 0x10);
    // A write reply is the 16-byte head plus the count written, at 16.
    EXPECT_EQ(write(h, 4, "CONT"), layout(20).head(1, 10).u32(16, 4).get());
    EXPECT_EQ(read_text(h, 0, 100), "bee CONTents");
    EXPECT_EQ(write(h, 12, ""), layout(20).head(1, 10).get()) << "a write of no bytes answers 0";
    EXPECT_EQ(read_text(h, 0, 100), "bee CONTents") << "and changes nothing";
    close(h, true);
    // The upload is queued only after the write-side cleanup and the close. drain waits for it
    // before the server is read.
    ASSERT_TRUE(table_.drives[0]->drain());
    EXPECT_EQ(server().content("/b.txt"), "bee CONTents");
}

// The driver's release: one cleanup that also gives the handle back. The upload is queued and the
// handle goes, as after a cleanup and a close; a cleanup without the byte keeps the handle.
TEST_F(requests_test, CleanupThatClosesQueuesTheUploadAndGivesTheHandleBack)
{
    auto handles = handles_of(table_.drives[0]);
    std::uint32_t h = open(u"\\b.txt", 2, 0, 0x10);
    EXPECT_EQ(write(h, 4, "MORE"), layout(20).head(1, 10).u32(16, 4).get());
    // Every cleanup here answers 1 at 16, even one for a handle already given back.
    const bytes one = layout(20).head(10, 5).u8(16, 1);
    EXPECT_EQ(call(message(k_cleanup, 0, 5, h).u8(1).u8(1).u8(0).zeros(1).done()), one);
    EXPECT_EQ(handles->held(), 1u) << "a cleanup alone keeps the handle";
    EXPECT_EQ(call(message(k_cleanup, 0, 5, h).u8(1).u8(1).u8(1).zeros(1).done()), one);
    EXPECT_EQ(handles->held(), 0u) << "the cleanup gave the handle back";
    // After the cleanup that closes, the id reads like an unknown handle.
    EXPECT_EQ(read(h, 0, 3), layout(23).head(0, 9).get()) << "the handle is no longer the driver's";
    ASSERT_TRUE(table_.drives[0]->drain());
    EXPECT_EQ(server().content("/b.txt"), "bee MOREents");
    EXPECT_EQ(call(message(k_cleanup, 0, 5, h).u8(1).u8(1).u8(1).zeros(1).done()), one) << "a handle given back";
}

TEST_F(requests_test, WriteFailuresAnswerZero)
{
    const bytes zero = layout(20).head(1, 10);
    std::uint32_t h = open(u"\\b.txt", 2, 0, 0x10);
    std::uint32_t folder = open(u"\\a");
    // The stated length runs past the message.
    EXPECT_EQ(call(message(k_write, 0, 10, h).u64(0).u32(100).u32(0x41414141).done()), zero);
    // Offset 2^63 with a 1-byte body.
    EXPECT_EQ(call(message(k_write, 0, 10, h).u64(0x8000000000000000ull).u32(1).u8('x').done()), zero)
        << "an offset beyond what a file can hold";
    EXPECT_EQ(write(folder, 0, "x"), zero);
    // Drive index 2 is past the table's one drive.
    EXPECT_EQ(call(message(k_write, 2, 10, h).u64(0).u32(1).u8('x').done()), zero) << "missing drive";
    // None of the refused writes touched the cache copy.
    EXPECT_EQ(read_text(h, 0, 100), "bee contents");
    close(folder);
    close(h);
}

// ---- volume information (kind 2) and label (kind 3) --------------------------------------------

TEST_F(requests_test, VolumeInformationByClass)
{
    space_info s;
    s.full_size = {1000, 400, 300, 8, 512};
    s.size = {2000, 600, 4, 4096};
    s.volume_label = u"Quillmap";
    table_.drives[0]->set_space_info(s);
    auto query = [&](std::uint32_t info_class, std::uint8_t drive) {
        return call(message(k_volume, drive, 21, 0).u32(info_class).u8(drive).zeros(3).done());
    };
    // Class 3 puts full_size's five fields at 16, 24, 32, 40 and 44, and class 4 puts size's four
    // fields at 16, 24, 32 and 36. A 1 at 48 marks success.
    EXPECT_EQ(query(3, 0), layout(56).head(2, 21).u64(16, 1000).u64(24, 400).u64(32, 300).u32(40, 8).u32(44, 512).u8(48, 1).get());
    EXPECT_EQ(query(4, 0), layout(56).head(2, 21).u64(16, 2000).u64(24, 600).u32(32, 4).u32(36, 4096).u8(48, 1).get());
    // Class 5 puts the label's byte count at 16 and its UTF-16 text from 20. Eight characters give
    // 16 bytes, so the reply grows from 56 to 72.
    EXPECT_EQ(query(5, 0), layout(56 + 16).head(2, 21).u32(16, 16).utf16(20, u"Quillmap").u8(48, 1).get());
    EXPECT_EQ(query(6, 0), layout(56).head(2, 21).get()) << "another class";
    EXPECT_EQ(query(3, 1), layout(56).head(2, 21).get()) << "missing drive";

    // A label of 20 characters runs over the status byte.
    s.volume_label = u"ABCDEFGHIJKLMNOPQRST";
    table_.drives[0]->set_space_info(s);
    bytes long_label = query(5, 0);
    // The expected bytes set no success byte, since offset 48 lies inside the label.
    EXPECT_EQ(long_label, layout(56 + 40).head(2, 21).u32(16, 40).utf16(20, s.volume_label).get());
    // Character k sits at 20 + 2k, so offset 48 is k = 14, the 15th letter, "O".
    EXPECT_EQ(long_label[48], 'O') << "the 15th character";
}

TEST_F(requests_test, VolumeInformationFindsDrivesPastIndex255)
{
    // Indices 1 to 299 stay null, and drive() returns them as missing.
    table_.drives.resize(301);
    table_.drives[300] = add_drive(u"Y:");
    space_info s;
    s.full_size.total_units = 77;
    table_.drives[300]->set_space_info(s);
    // The byte at 20 holds the low 8 bits of the index, the kind word all 12.
    bytes r = call(message(k_volume, 300, 21, 0).u32(3).u8(300 & 0xFF).zeros(3).done());
    EXPECT_EQ(le64(r, 16), 77u);
    EXPECT_EQ(r.at(48), 1);
}

TEST_F(requests_test, SetLabel)
{
    // A set-label request holds the byte count, then the UTF-16 text. A count that is odd or runs
    // past the message is refused.
    auto label = [&](std::uint32_t drive, std::uint32_t nbytes, std::u16string_view text) {
        return call(message(k_label, drive, 31, 0).u32(nbytes).text(text).done());
    };
    EXPECT_EQ(label(0, 6, u"Neu"), layout(20).head(3, 31).u8(16, 1).get());
    EXPECT_EQ(table_.drives[0]->get_space_info().volume_label, u"Neu");
    EXPECT_EQ(label(1, 6, u"Neu"), layout(20).head(3, 31).get()) << "missing drive";
    EXPECT_EQ(label(0, 7, u"Odd"), layout(20).head(3, 31).get()) << "odd byte count";
    EXPECT_EQ(label(0, 400, u"Short"), layout(20).head(3, 31).get()) << "length past the message";
    // None of the refused requests changed the label set first.
    EXPECT_EQ(table_.drives[0]->get_space_info().volume_label, u"Neu");
}

// ---- open or create (kind 4) ---------------------------------------------------------------------

TEST_F(requests_test, OpenReplyCarriesTheEntry)
{
    bytes r = create(u"\\b.txt");
    std::uint32_t h = le32(r, 28);
    EXPECT_NE(h, 0u);
    // Status 0 and information 3 for an existing file, then the handle at 28, size 12 at 32, the
    // short upper-case name "B.TXT" at 40 with its length 5 at 52, and server time 2000 as a
    // FILETIME at 56, 64 and 72.
    const bytes want = layout(80)
                     .head(4, 77)
                     .u32(16, 0)
                     .u32(20, 3)
                     .u32(28, h)
                     .u64(32, 12)
                     .text(40, "B.TXT")
                     .u32(52, 5)
                     .u64(56, filetime(2000))
                     .u64(64, filetime(2000))
                     .u64(72, filetime(2000))
                     .get();
    EXPECT_EQ(r, want) << first_difference(r, want);
    close(h);

    r = create(u"\\a");
    // A folder sets 24, and its size at 32 is 0.
    EXPECT_EQ(r.at(24), 1) << "a folder";
    EXPECT_EQ(le64(r, 32), 0u);
    close(le32(r, 28));
}

TEST_F(requests_test, OpenStatuses)
{
    struct row {
        const char* what;
        std::u16string name;
        std::uint32_t disposition, options;
        std::uint32_t status, information;
    };
    // Each row gives disposition and options, then the expected status at 16 and information at
    // 20. Any failed row must also return handle 0.
    const row rows[] = {
        {"existing file", u"\\a\\f.txt", 2, 0, 0, 3},
        {"missing file", u"\\nope", 2, 0, 5, 0},
        {"recycle bin, any case", u"\\RECYCLED", 3, 0, 5, 0},
        {"create new over an existing name", u"\\b.txt", 1, 0, 1, 1},
        {"a folder where a file is needed", u"\\a", 2, 1, 2, 0},
        {"a file where a folder is needed", u"\\b.txt", 2, 2, 3, 0},
        {"trailing separator", u"\\a\\", 2, 0, 4, 0},
        {"parent of a component", u"\\a\\..\\b.txt", 2, 0, 4, 0},
        {"a dot component", u"\\.\\b.txt", 3, 0, 4, 0},
        {"a slash inside a name", u"\\a/..\\x", 3, 0, 4, 0},
    };
    for (const row& c : rows) {
        bytes r = create(c.name, c.disposition, c.options);
        ASSERT_EQ(r.size(), 80u) << c.what;
        EXPECT_EQ(le32(r, 16), c.status) << c.what;
        EXPECT_EQ(le32(r, 20), c.information) << c.what;
        if (le32(r, 16) == 0)
            close(le32(r, 28));
        else
            EXPECT_EQ(le32(r, 28), 0u) << c.what;
    }
    // Two refused rows named paths that did not exist, and neither reached the server.
    EXPECT_FALSE(server().exists("/RECYCLED"));
    EXPECT_FALSE(server().exists("/x"));
}

TEST_F(requests_test, OpenCreatesFilesAndFolders)
{
    // Disposition 1 on a new name creates it: information 4 and folder flag 0. Closing the write
    // side queues the upload.
    bytes r = create(u"\\new.txt", 1, 1, 0x10);
    EXPECT_EQ(le32(r, 16), 0u);
    EXPECT_EQ(le32(r, 20), 4u) << "created";
    EXPECT_EQ(r.at(24), 0);
    close(le32(r, 28), true);

    r = create(u"\\made", 1, 2);
    EXPECT_EQ(le32(r, 20), 4u);
    EXPECT_EQ(r.at(24), 1) << "options exactly 2 make a folder";
    close(le32(r, 28));
    // Both creations reach the server only through the queue, so it is drained first.
    ASSERT_TRUE(table_.drives[0]->drain());
    EXPECT_TRUE(server().exists("/new.txt"));
    EXPECT_TRUE(server().is_folder("/made"));
}

TEST_F(requests_test, OpenFailuresAnswerBadPath)
{
    // A failed open answers status 4, with all ones in the three time fields and nothing else set.
    const bytes bad = layout(80).head(4, 77).u32(16, 4).u64(56, ~0ull).u64(64, ~0ull).u64(72, ~0ull);
    EXPECT_EQ(create(u"\\b.txt", 2, 0, 0, 1), bad) << "missing drive";
    EXPECT_EQ(create(u"\\b.txt", 9), bad) << "unknown disposition";
    // The 24 bytes of fields are all zero here, and the stated name length of 50 runs past the 12
    // bytes of text.
    EXPECT_EQ(call(message(k_create, 0, 77, 0).zeros(24).u32(50).text(u"\\b.txt").done()), bad)
        << "name length past the message";
    EXPECT_EQ(call(message(k_create, 0, 77, 0).zeros(24).u32(3).text(u"\\b").done()), bad) << "odd name length";
}

// ---- list (kind 5) -------------------------------------------------------------------------------

TEST_F(requests_test, ListRecords)
{
    std::uint32_t a = open(u"\\a");
    // 0xFFFFFFFF asks for no limit, so the one entry in /a is listed.
    bytes r = call(message(k_query, 0, 11, a).u32(0xFFFFFFFF).done());
    // 70 fixed bytes plus the name: "f.txt" is 5 UTF-16 units, 10 bytes, so 80.
    const std::size_t record = 70 + 10;
    // The record holds its size, the short name "F.TXT" and its length, file size 11, time 1000
    // three times, and the long name with its byte count.
    const bytes want = layout(24 + record)
                     .head(5, 11)
                     .u32(16, 1)
                     .u32(24, record)
                     .text(28, "F.TXT")
                     .u32(40, 5)
                     .u64(48, 11)
                     .u64(64, filetime(1000))
                     .u64(72, filetime(1000))
                     .u64(80, filetime(1000))
                     .u32(88, 10)
                     .utf16(92, u"f.txt")
                     .get();
    EXPECT_EQ(r, want) << first_difference(r, want);
    close(a);
}

TEST_F(requests_test, ListMaximumAndRecycleBin)
{
    server().put_folder("/Recycled");
    server().put_folder("/recycled2");
    server().put_folder("/a/Recycled");
    std::uint32_t root = open(u"\\");
    std::uint32_t a = open(u"\\a");
    // Only the root's "Recycled" is left out; a longer name, and the same name inside /a, are
    // listed.
    EXPECT_EQ(list_names(root), (std::vector<std::u16string>{u"a", u"b.txt", u"recycled2"}))
        << "the root never shows \"Recycled\"";
    EXPECT_EQ(list_names(root, 0).size(), 1u) << "a maximum of N gives N + 1";
    EXPECT_EQ(list_names(root, 1).size(), 2u);
    EXPECT_EQ(list_names(a), (std::vector<std::u16string>{u"Recycled", u"f.txt"}));

    std::uint32_t file = open(u"\\b.txt");
    // Every refused listing answers the bare 24-byte head with a count of 0.
    const bytes empty = layout(24).head(5, 11);
    EXPECT_EQ(call(message(k_query, 0, 11, file).u32(0xFFFFFFFF).done()), empty) << "a file";
    EXPECT_EQ(call(message(k_query, 1, 11, root).u32(0xFFFFFFFF).done()), empty) << "missing drive";
    EXPECT_EQ(call(message(k_query, 0, 11, root).done()), empty) << "no maximum field";
    close(file);
    close(a);
    close(root);
}

// ---- set information (kind 6) --------------------------------------------------------------------

TEST_F(requests_test, DeleteAndSetSize)
{
    std::uint32_t file = open(u"\\b.txt", 2, 0, 0x10);
    std::uint32_t folder = open(u"\\a");
    // Field builders: a 64-bit size for class 4, a 32-bit delete flag for class 1.
    auto size = [](std::uint64_t n) { return [n](message& m) { m.u64(n); }; };
    auto flag = [](std::uint32_t v) { return [v](message& m) { m.u32(v); }; };
    // Set-information replies are 24 bytes, and success is 1 at 16.
    const bytes ok = layout(24).head(6, 12).u8(16, 1);
    const bytes failed = layout(24).head(6, 12);

    EXPECT_EQ(set_info(file, 4, size(3)), ok);
    EXPECT_EQ(read_text(file, 0, 100), "bee");
    EXPECT_EQ(set_info(folder, 4, size(3)), failed) << "the size of a folder";
    EXPECT_EQ(set_info(file, 2, [](message&) {}), ok) << "a class with nothing to do";
    EXPECT_EQ(set_info(file, 1, flag(0)), ok) << "delete flag clear: nothing to do";
    EXPECT_EQ(set_info(file, 1, flag(1), 4), failed) << "missing drive";
    EXPECT_EQ(set_info(file, 1, flag(1)), ok);
    // The delete reaches the server only after the write-side cleanup and close, so the queue is
    // drained before the check.
    close(file, true);
    close(folder);
    ASSERT_TRUE(table_.drives[0]->drain());
    EXPECT_FALSE(server().exists("/b.txt"));
}

TEST_F(requests_test, RenameIntoAFolderByHandle)
{
    std::uint32_t file = open(u"\\b.txt");
    std::uint32_t a = open(u"\\a");
    // The target folder comes by handle with drive byte 0. A move to a new name answers 1 at 16
    // and at 17.
    EXPECT_EQ(rename(file, 0, 0, a, u"c.txt"), layout(24).head(6, 12).u8(16, 1).u8(17, 1).get());
    close(file);
    close(a);
    ASSERT_TRUE(table_.drives[0]->drain());
    EXPECT_EQ(server().content("/a/c.txt"), "bee contents");
    EXPECT_FALSE(server().exists("/b.txt"));
}

TEST_F(requests_test, RenameOverExistingTargets)
{
    server().put_file("/a/g.txt", "gee");
    std::uint32_t file = open(u"\\a\\g.txt");
    std::uint32_t a = open(u"\\a");
    std::uint32_t root = open(u"\\");
    // With replace clear over an existing file, nothing moves and the reply carries 3 at 20.
    EXPECT_EQ(rename(file, 0, 0, a, u"f.txt"), layout(24).head(6, 12).u32(20, 3).get()) << "replace clear";
    EXPECT_EQ(rename(file, 1, 0, root, u"a"), layout(24).head(6, 12).u8(17, 1).u32(20, 2).get())
        << "a folder is never replaced";
    // With replace set, g.txt moves over f.txt, and the reply sets 16 and 18.
    EXPECT_EQ(rename(file, 1, 0, a, u"f.txt"), layout(24).head(6, 12).u8(16, 1).u8(18, 1).get());
    close(root);
    close(a);
    close(file);
    ASSERT_TRUE(table_.drives[0]->drain());
    EXPECT_EQ(server().content("/a/f.txt"), "gee");
    EXPECT_FALSE(server().exists("/a/g.txt"));
}

TEST_F(requests_test, RenameByFullPath)
{
    table_.drives.push_back(add_drive(u"Z:"));
    std::uint32_t file = open(u"\\b.txt");
    const bytes failed = layout(24).head(6, 12);
    EXPECT_EQ(rename(file, 0, 0, 0, u"\\??\\Z:\\a\\c.txt"), failed) << "another drive's letter";
    EXPECT_EQ(rename(file, 0, 0, 0, u"\\??\\Q:\\a\\c.txt"), failed) << "no such drive";
    EXPECT_EQ(rename(file, 0, 0, 0, u"\\??\\X:\\nope\\c.txt"), failed) << "no such folder";
    EXPECT_EQ(rename(file, 0, 0, 0, u"\\??\\X:\\a\\..\\c.txt"), failed) << "a parent component";
    EXPECT_EQ(rename(file, 0, 0, 0, u"\\??\\x:\\a\\c.txt"), layout(24).head(6, 12).u8(16, 1).u8(17, 1).get());
    EXPECT_EQ(rename(file, 0, 0, 0, u"\\??\\X:\\top.txt"), layout(24).head(6, 12).u8(16, 1).u8(17, 1).get())
        << "back into the root";
    close(file);
    ASSERT_TRUE(table_.drives[0]->drain());
    EXPECT_EQ(server().content("/top.txt"), "bee contents");
}

TEST_F(requests_test, RenameRefusals)
{
    table_.drives.push_back(add_drive(u"Z:"));
    server().put_folder("/a/sub");
    std::uint32_t a = open(u"\\a");
    std::uint32_t sub = open(u"\\a\\sub");
    std::uint32_t file = open(u"\\b.txt");
    // Drive 1 is Z:, and this handle is its root.
    std::uint32_t other_root = open(u"\\", 2, 0, 0, 1);
    const bytes failed = layout(24).head(6, 12);
    EXPECT_EQ(rename(a, 0, 0, sub, u"x"), failed) << "a folder into its own subfolder";
    EXPECT_EQ(rename(a, 0, 0, a, u"x"), failed) << "a folder into itself";
    EXPECT_EQ(rename(file, 0, 1, a, u"c.txt"), failed) << "the target index names another drive";
    EXPECT_EQ(rename(file, 0, 0, other_root, u"c.txt"), failed) << "a folder handle of another drive";
    EXPECT_EQ(rename(file, 0, 0, a, u"x\\y"), failed) << "a separator in the new name";
    EXPECT_EQ(rename(file, 0, 0, a, u".."), failed);
    EXPECT_EQ(rename(file, 0, 0, a, u""), failed);
    EXPECT_EQ(set_info(file, 7, [](message& m) { m.u8(0).u8(0).zeros(2).u32(0).u32(80).text(u"\\??\\"); }), failed)
        << "name length past the message";
    // Closed through drive 1, where it was opened.
    close(other_root, false, 1);
    close(file);
    close(sub);
    close(a);
    ASSERT_TRUE(table_.drives[0]->drain());
    EXPECT_TRUE(server().exists("/b.txt"));
    EXPECT_TRUE(server().is_folder("/a/sub"));
}

// ---- handles -------------------------------------------------------------------------------------

TEST_F(requests_test, ClosesAreCountedPerHandle)
{
    std::uint32_t h1 = open(u"\\b.txt");
    std::uint32_t h2 = open(u"\\b.txt");
    // Both opens name one entry, and the handle counts both holds.
    EXPECT_EQ(h1, h2) << "a handle names the entry";
    EXPECT_EQ(handles_of(table_.drives[0])->held(), 2u);
    // A close answers the bare 16-byte head.
    EXPECT_EQ(call(message(k_close, 0, 6, h1).done()), layout(16).head(8, 6).get());
    EXPECT_EQ(read_text(h1, 0, 3), "bee") << "one open is still held";
    call(message(k_close, 0, 6, h1).done());
    // Closes the driver does not owe change nothing in the tree.
    EXPECT_EQ(call(message(k_close, 0, 6, h1).done()), layout(16).head(8, 6).get());
    // An id never given out, and the root's own handle, which the driver never opened.
    call(message(k_close, 0, 6, 0x12345678).done());
    call(message(k_close, 0, 6, table_.drives[0]->geo().root()->handle).done());
    EXPECT_EQ(table_.drives[0]->geo().root()->open_count, 1u) << "the tree's own hold on the root";
    EXPECT_EQ(read(h1, 0, 3), layout(23).head(0, 9).get());
}

TEST_F(requests_test, HandlesOfOneDriveMeanNothingOnAnother)
{
    table_.drives.push_back(add_drive(u"Z:"));
    server(1).put_file("/b.txt", "other drive");
    std::uint32_t h = open(u"\\b.txt");
    // The same number on drive 1 names nothing the driver opened there.
    EXPECT_EQ(read(h, 0, 5, 1), layout(23).head(0, 9).get());
    // A close through drive 1 does not release drive 0's handle.
    call(message(k_close, 1, 6, h).done());
    EXPECT_EQ(read_text(h, 0, 3), "bee");
    close(h);
}

TEST_F(requests_test, CloseWhileInUseWaitsForTheUse)
{
    std::uint32_t h = open(u"\\b.txt");
    filesys::geometry& geo = table_.drives[0]->geo();
    filesys::entry* e = geo.from_handle(h);
    ASSERT_NE(e, nullptr);
    auto handles = handles_of(table_.drives[0]);
    {
        // While the use is held, the entry's open count stays as it was through the close; held()
        // reaches 0 once the use ends.
        driver_handles::use use = handles->acquire(h, geo);
        ASSERT_EQ(use.entry(), e);
        const std::uint32_t held = e->open_count;
        call(message(k_close, 0, 6, h).done());
        EXPECT_EQ(e->open_count, held) << "the tree's close waits";
        EXPECT_EQ(handles->acquire(h, geo).entry(), nullptr) << "but the handle is no longer the driver's";
    }
    EXPECT_EQ(handles->held(), 0u);
}

// Three workers serve one drive at once, as the drive manager's do: opens, reads, writes, listings
// and closes of shared handles interleave, and each close of a handle in use waits for that use.
TEST_F(requests_test, ThreeWorkersOnOneDrive)
{
    std::uint32_t shared = open(u"\\b.txt");
    std::atomic<int> bad{0};
    auto worker = [&](int id) {
        // Each worker has its own buffer and collector but shares the table, as separate workers
        // would.
        test_drive_table& table = table_;
        bytes buffer;
        auto call_here = [&](const bytes& m) {
            reply_collector sent;
            handle_request(table, buffer, m, sent);
            if (sent.replies.size() != 1)
                ++bad;
            return sent.replies.empty() ? bytes{} : sent.replies.front();
        };
        // The names \w0.txt, \w1.txt and \w2.txt keep the workers' writes apart.
        const std::u16string own = u"\\w" + std::u16string(1, static_cast<char16_t>(u'0' + id)) + u".txt";
        for (int i = 0; i < 60; ++i) {
            // Each round opens the worker's own file with disposition 3 and access 0x10 and writes
            // one 'x' at offset i, so 60 rounds leave w0.txt holding 60 'x'.
            bytes opened = call_here(message(k_create, 0, 1, 0).u32(0).u32(0x10).u32(0).u32(3).zeros(8)
                                         .u32(static_cast<std::uint32_t>(own.size() * 2)).text(own).done());
            const std::uint32_t h = le32(opened, 28);
            call_here(message(k_write, 0, 2, h).u64(static_cast<std::uint64_t>(i)).u32(1).u8('x').done());
            bytes r = call_here(message(k_read, 0, 3, shared).u64(0).u32(12).done());
            // A short read of the shared file, like any call without exactly one reply, counts in
            // bad.
            if (le32(r, 16) != 12)
                ++bad;
            call_here(message(k_query, 0, 4, table.drives[0]->geo().root()->handle).u32(0xFFFFFFFF).done());
            // A second handle on the shared file comes and goes while the others read through theirs.
            bytes again = call_here(message(k_create, 0, 5, 0).zeros(12).u32(2).zeros(8).u32(12).text(u"\\b.txt").done());
            call_here(message(k_close, 0, 6, le32(again, 28)).done());
            // Cleanup of the write side, then the close, as the fixture's close does.
            call_here(message(k_cleanup, 0, 7, h).u8(1).u8(1).zeros(2).done());
            call_here(message(k_close, 0, 8, h).done());
        }
    };
    std::vector<std::thread> workers;
    for (int id = 0; id < 3; ++id)
        workers.emplace_back(worker, id);
    for (auto& t : workers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    close(shared);
    ASSERT_TRUE(table_.drives[0]->drain());
    // Only w0.txt is checked.
    EXPECT_EQ(server().content("/w0.txt"), std::string(60, 'x'));
}

TEST_F(requests_test, CleanupAlwaysAnswersOne)
{
    const bytes one = layout(20).head(10, 5).u8(16, 1);
    EXPECT_EQ(call(message(k_cleanup, 0, 5, 999).u8(1).u8(1).zeros(2).done()), one) << "unknown handle";
    EXPECT_EQ(call(message(k_cleanup, 3, 5, 1).u8(1).u8(1).zeros(2).done()), one) << "missing drive";
    // Header only, with no side bytes.
    EXPECT_EQ(call(message(k_cleanup, 0, 5, 1).done()), one) << "no side flags";
}

// A server may announce any size: one the cache cannot hold fails the read and nothing else.
TEST_F(requests_test, ReadOfAFileLargerThanTheCacheCanHoldFails)
{
    const bytes none = layout(23).head(0, 9);
    // 2^50, INT64_MAX and all ones. For all ones, size − 10 reads near the top of the 64-bit
    // range.
    for (std::uint64_t size : {std::uint64_t{1} << 50, std::uint64_t{INT64_MAX}, ~std::uint64_t{0}}) {
        SCOPED_TRACE(size);
        // Each round puts a 4-byte file and then overrides the size the server announces for it.
        server().put_file("/huge.bin", "tiny", 3000);
        server().announce_size("/huge.bin", size);
        std::uint32_t h = open(u"\\huge.bin");
        ASSERT_NE(h, 0u);
        EXPECT_EQ(read(h, 0, 100), none);
        EXPECT_EQ(read(h, size - 10, 10), none);
        close(h);
        // Erased before the next round puts it again.
        server().erase("/huge.bin");
        std::uint32_t b = open(u"\\b.txt");
        EXPECT_EQ(read_text(b, 0, 100), "bee contents") << "the drive serves on";
        close(b);
    }
}

// Every handled kind answers, even when its handler fails on the way: the driver would wait for
// the reply, and an escaped failure would end the service.
TEST_F(requests_test, AFailingHandlerStillAnswersWithAFailure)
{
    // A table whose lookups throw, so any handler that looks up a drive fails.
    class failing_table final : public drive_lookup {
    public:
        std::shared_ptr<iconnection> drive(std::uint32_t) override { throw std::bad_alloc(); }
        std::shared_ptr<iconnection> letter_drive(char16_t) override { throw std::runtime_error("lookup"); }
    } failing;
    struct kind_case {
        const char* name;
        bytes request;
    };
    const kind_case cases[] = {
        {"read", message(k_read, 0, 21, 1).u64(0).u32(10).done()},
        {"write", message(k_write, 0, 22, 1).u64(0).u32(1).u8('x').done()},
        {"volume information", message(k_volume, 0, 23, 0).u32(3).u8(0).zeros(3).done()},
        {"open", message(k_create, 0, 24, 0).zeros(12).u32(2).zeros(8).u32(12).text(u"\\b.txt").done()},
        {"list", message(k_query, 0, 25, 1).u32(0xFFFFFFFFu).done()},
        {"cleanup", message(k_cleanup, 0, 26, 1).u8(1).u8(1).zeros(2).done()},
    };
    for (const auto& c : cases) {
        reply_collector sent;
        EXPECT_NO_THROW(handle_request(failing, buffer_, c.request, sent)) << c.name;
        ASSERT_EQ(sent.replies.size(), 1u) << c.name;
        // The failure reply is the bare 16-byte head, echoing the request's kind word and id.
        EXPECT_EQ(sent.replies.front(), layout(16).head(le32(c.request, 4), le32(c.request, 8)).get()) << c.name;
    }
}

TEST_F(requests_test, KindsWithoutRepliesAndShortMessages)
{
    // None of these kinds gets a reply, even with 16 bytes of body.
    for (std::uint32_t kind : {7u, 9u, 11u, 12u, 13u, 14u, 15u})
        EXPECT_TRUE(call(message(kind, 0, 1, 0).zeros(16).done()).empty()) << "kind " << kind;
    // One byte short of a header, though its size word says 16.
    EXPECT_TRUE(call(bytes{16, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}).empty()) << "15 bytes";
    // An empty message gets no reply either.
    EXPECT_TRUE(call(bytes{}).empty());
}

} // namespace
} // namespace requests::testing
