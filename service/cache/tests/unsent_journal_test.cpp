// The journal of changed files not yet on the server: what it records reads back, a record cut
// short or damaged by a kill ends the reading where the last whole record ended, what a reader
// takes from a hostile file is bounded, and the journal written anew when it grows reads the same.
// Then what a service that died left: set aside out of the way of new drives, each file delivered
// or kept whole (zeros where it had holes) in its owner's recovery folder, and the leftover gone.

#include "service/cache/unsent_journal.hpp"
#include "service/cache/unsent_leftovers.hpp"

#include "service/cache/cache_types.hpp"
#include "tests/support/byte_tables.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using filesys::unsent_drive;
using filesys::unsent_file;
using filesys::unsent_journal;

// One drive description, shared by every journal these tests write and compared against what
// reading returns.
const unsent_drive drive{"X:", 1000, u"site"};

unsent_file file_of(std::string path, std::uint64_t size, std::vector<std::int32_t> blocks, bool exists = false)
{
    unsent_file f;
    f.path = std::move(path);
    f.size = size;
    f.blocks = std::move(blocks);
    // base's fields take fixed values for a file said to exist on the server, and 0 and -1
    // otherwise.
    f.base = {exists, exists ? 10u : 0u, exists ? 1797210123 : -1};
    return f;
}

std::string bytes_of_file(const fs::path& p) { return testsupport::read_file(p); }

class UnsentJournal : public testing::Test {
protected:
    testsupport::temp_folder dir_{"qm-unsent"};
    std::string path_ = (dir_.path / "cache1.unsent").string();
};

TEST_F(UnsentJournal, WhatIsRecordedReadsBackLastRecordOfAFileStanding)
{
    unsent_journal j;
    ASSERT_TRUE(j.create(path_, drive));
    const unsent_file a = file_of("/a.bin", 3 * cache_block_size, {4, 5, 6});
    const unsent_file b = file_of("/dir/b.bin", 2 * cache_block_size + 1, {unsent_file::absent, 0, unsent_file::hole}, true);
    // Key 1 is put twice and key 3 is dropped, so reading must keep only the last record per key:
    // a2 for key 1, and nothing for key 3.
    ASSERT_TRUE(j.put(1, a));
    ASSERT_TRUE(j.put(2, b));
    ASSERT_TRUE(j.put(3, file_of("/gone", 0, {})));
    j.drop(3);
    const unsent_file a2 = file_of("/renamed.bin", 4 * cache_block_size, {4, 5, 6, 9});
    ASSERT_TRUE(j.put(1, a2));
    ASSERT_TRUE(j.sync());

    auto got = unsent_journal::read(path_);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->drive, drive);
    ASSERT_EQ(got->files.size(), 2u);
    EXPECT_EQ(got->files.at(1), a2);
    EXPECT_EQ(got->files.at(2), b);

    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The journal must be created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    j.remove();
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(UnsentJournal, RecordsHaveTheirLayout)
{
    using namespace byte_tables;
    // [length][CRC-32][kind 3, key]
    const bytes_t drop = unsent_journal::encode_drop(7);
    // The length 9 is the payload's own size, with the length and checksum words excluded.
    const bytes_t payload = bytes_of({3, 7, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(drop, le32(9) + le32(0xD5412172u) + payload);
    // Runs of pieces: three consecutive blocks from 4, one absent, two holes.
    const bytes_t put = unsent_journal::encode_put(
        1, file_of("/a", 6 * cache_block_size, {4, 5, 6, unsent_file::absent, unsent_file::hole, unsent_file::hole}));
    // Only the last 28 bytes, seven little-endian 32-bit words, are compared: the runs described
    // above. The path and size before them are not checked here.
    const bytes_t tail(put.end() - 28, put.end());
    EXPECT_EQ(tail, le32(3) + le32(3) + le32(4) + le32(1) + le32(0xFFFFFFFFu) + le32(2) + le32(0xFFFFFFFEu));
}

// Every cut of the last record, and a damaged byte anywhere in it, leaves the records before it.
TEST_F(UnsentJournal, ARecordCutShortOrDamagedEndsTheReadingBeforeIt)
{
    unsent_journal j;
    ASSERT_TRUE(j.create(path_, drive));
    ASSERT_TRUE(j.put(1, file_of("/a", 1, {0})));
    const auto whole = bytes_of_file(path_);
    const unsent_file later = file_of("/b", 2 * cache_block_size, {1, 2});
    ASSERT_TRUE(j.put(2, later));
    const auto full = bytes_of_file(path_);
    // whole is the file after the first record, and last is the byte length of the second record
    // alone.
    const std::size_t last = full.size() - whole.size();

    // Each cut from 0 to last-1 leaves part of the second record; cut 0 is exactly whole. Every
    // cut must still read back with key 1 only.
    for (std::size_t cut = 0; cut < last; ++cut) {
        testsupport::write_file(path_, full.substr(0, whole.size() + cut));
        auto got = unsent_journal::read(path_);
        ASSERT_TRUE(got) << "cut at " << cut;
        EXPECT_EQ(got->files.size(), 1u) << "cut at " << cut;
    }
    for (std::size_t at = 0; at < last; ++at) {
        std::string damaged = full;
        // Flipping one bit anywhere in the second record must not yield a record 2 equal to later.
        // Record 1 before it must survive either way.
        damaged[whole.size() + at] ^= 0x40;
        testsupport::write_file(path_, damaged);
        auto got = unsent_journal::read(path_);
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->files.contains(2) && got->files.at(2) == later) << "damage at " << at << " went unseen";
        EXPECT_TRUE(got->files.contains(1));
    }
    // Writing the untouched bytes back shows the journal itself still reads both records.
    testsupport::write_file(path_, full);
    EXPECT_EQ(unsent_journal::read(path_)->files.size(), 2u);
}

TEST_F(UnsentJournal, AFileThatIsNoJournalOrClaimsTooMuchIsRefusedOrCut)
{
    using namespace byte_tables;
    const bytes_t head = unsent_journal::encode_drive(drive);
    auto write = [&](const bytes_t& b) { testsupport::write_file(path_, std::string(b.begin(), b.end())); };
    // frame wraps a payload with its length and checksum, so each hostile record passes the
    // checksum and is rejected only by what it says.
    auto payload = [](bytes_t p) { return unsent_journal::frame(p); };

    // A journal whose first record is not the drive is refused, and so is a path with no file.
    write(unsent_journal::encode_drop(1));
    EXPECT_FALSE(unsent_journal::read(path_)) << "no drive first";
    EXPECT_FALSE(unsent_journal::read((dir_.path / "missing").string()));

    const struct {
        const char* what;
        bytes_t record;
    } hostile[] = {
        {"a length past the bound", le32(unsent_journal::max_record_bytes + 1) + le32(0)},
        {"a path longer than the bound",
         payload(bytes_of({2}) + le32(1) + le32(0) + le32(unsent_journal::max_text_bytes + 1))},
        {"more pieces than the size has",
         payload(bytes_of({2, 1, 0, 0, 0, 0, 0, 0, 0}) + le32(2) + bytes_of({'/', 'a'}) + le32(1) + le32(0) +
                 bytes_of({0}) + le32(0) + le32(0) + le32(0) + le32(0) + le32(1) + le32(2) + le32(0))},
        {"a size past the cache's limit",
         payload(bytes_of({2, 1, 0, 0, 0, 0, 0, 0, 0}) + le32(2) + bytes_of({'/', 'a'}) + le32(0) + le32(0x100) +
                 bytes_of({0}) + le32(0) + le32(0) + le32(0) + le32(0) + le32(0))},
        {"an unknown kind", payload(bytes_of({9, 1}))},
    };
    const bytes_t good = unsent_journal::encode_put(5, file_of("/ok", 1, {0}));
    // Each hostile record sits between a good put for key 5 and a good put for key 6. Reading must
    // stop at the hostile one, so key 6 is lost and only key 5 remains.
    for (const auto& h : hostile) {
        write(head + good + h.record + unsent_journal::encode_put(6, file_of("/after", 1, {1})));
        auto got = unsent_journal::read(path_);
        ASSERT_TRUE(got) << h.what;
        EXPECT_EQ(got->files.size(), 1u) << h.what;
        EXPECT_TRUE(got->files.contains(5)) << h.what;
    }
}

TEST_F(UnsentJournal, AJournalWrittenAnewWhenItGrowsReadsTheSame)
{
    unsent_journal j;
    ASSERT_TRUE(j.create(path_, drive));
    const unsent_file kept = file_of("/kept", cache_block_size, {0});
    ASSERT_TRUE(j.put(1, kept));
    std::vector<std::int32_t> blocks;
    // One file growing block by block, with a gap every other block so no run joins them.
    for (std::int32_t b = 0; b < 3000; ++b) {
        // Odd block numbers (1, 3, 5, ...) never adjoin, so each block is its own run and each
        // record grows with the file. This piles up dead records that the journal must drop by
        // writing itself anew.
        blocks.push_back(2 * b + 1);
        ASSERT_TRUE(j.put(2, file_of("/growing", blocks.size() * cache_block_size, blocks)));
    }
    // 2u << 20 is 2 MiB; the many superseded records of key 2 must not stay in the file.
    EXPECT_LT(fs::file_size(path_), 2u << 20) << "the dead records went";
    // No .new file may remain once the journal has been written anew.
    EXPECT_FALSE(fs::exists(path_ + ".new"));
    auto got = unsent_journal::read(path_);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->files.at(1), kept);
    EXPECT_EQ(got->files.at(2).blocks, blocks);
    // Records after the new start still land in the journal that stands.
    j.drop(1);
    // A drop made after the rewrite must land in the file that now stands at path_.
    EXPECT_FALSE(unsent_journal::read(path_)->files.contains(1));
}

class UnsentLeftovers : public testing::Test {
protected:
    // The folder is set to 0700 because leftovers are taken only from a folder others cannot write
    // to; the last test shows that a 0777 folder yields nothing.
    void SetUp() override { ASSERT_EQ(::chmod(dir_.path.c_str(), 0700), 0); }

    // A cache file of `blocks` blocks, each filled from its own seed, and its journal.
    void leave(int number, std::uint32_t blocks, const std::map<std::uint64_t, unsent_file>& files)
    {
        std::string data;
        for (std::uint32_t b = 0; b < blocks; ++b)
            data += testsupport::random_bytes(cache_block_size, b + 100u * static_cast<unsigned>(number));
        const std::string cache = (dir_.path / ("cache" + std::to_string(number))).string();
        testsupport::write_file(cache, data);
        unsent_journal j;
        ASSERT_TRUE(j.create(cache + ".unsent", drive));
        for (const auto& [key, f] : files)
            ASSERT_TRUE(j.put(key, f));
    }

    std::string block(int number, std::uint32_t b, std::size_t n = cache_block_size)
    {
        return testsupport::random_bytes(cache_block_size, b + 100u * static_cast<unsigned>(number)).substr(0, n);
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(dir_.path))
            n.push_back(e.path().filename().string());
        std::sort(n.begin(), n.end());
        return n;
    }

    testsupport::temp_folder dir_{"qm-leftovers"};
    testsupport::temp_folder recovered_{"qm-leftovers-kept"};
    std::vector<std::string> log_;
    std::function<void(const std::string&)> log_fn_ = [this](const std::string& l) { log_.push_back(l); };
};

TEST_F(UnsentLeftovers, FilesAreDeliveredOrKeptWholeAndTheLeftoverGoes)
{
    // odd is two blocks and 77 bytes, so the file's third piece, block 0, is cut to 77 bytes when
    // the file is kept.
    const std::uint64_t odd = 2 * cache_block_size + 77;
    leave(1, 4,
          {{1, file_of("/new.bin", odd, {2, unsent_file::hole, 0})},
           {2, file_of("/changed.bin", cache_block_size, {1}, true)},
           {3, file_of("/partly.bin", 2 * cache_block_size, {unsent_file::absent, 3}, true)}});
    // cache7 has no journal, so taking the leftovers leaves it in place.
    testsupport::write_file(dir_.path / "cache7", "a drive's cache with no journal");

    auto leftovers = filesys::take_unsent_leftovers(dir_.path.string(), log_fn_);
    ASSERT_EQ(leftovers.size(), 1u);
    // The taken cache and journal pair are renamed to left0 and left0.unsent, so a new drive
    // numbered 1 finds no old files.
    EXPECT_EQ(names(), (std::vector<std::string>{"cache7", "left0", "left0.unsent"})) << "out of new drives' way";
    EXPECT_EQ(leftovers[0].contents.drive, drive);

    // Only /changed.bin finds its drive; its delivery reads its block.
    std::string delivered;
    const filesys::unsent_delivery deliver = [&](const unsent_drive& d, const unsent_file& f,
                                                 const filesys::unsent_block_reader& read, std::string& why) {
        EXPECT_EQ(d, drive);
        if (f.path != "/changed.bin") {
            why = "its drive did not come back";
            return false;
        }
        delivered.resize(cache_block_size);
        // The delivery succeeds only when its block reads and a read of block 4, past the
        // four-block cache, fails.
        return read(f.blocks[0], cache_block_size, delivered.data()) && !read(4, 1, delivered.data());
    };
    filesys::recovery_folder keeper(recovered_.path, UINT64_MAX);
    filesys::settle_unsent(leftovers[0], deliver, keeper, log_fn_, 1797210123);

    EXPECT_EQ(delivered, block(1, 1));
    const fs::path kept = recovered_.path / "1000/X/new.bin.20261214T010203Z";
    ASSERT_TRUE(fs::exists(kept));
    // The kept copy is block 2, then a block of zeros for the hole, then the first 77 bytes of
    // block 0.
    EXPECT_EQ(bytes_of_file(kept), block(1, 2) + std::string(cache_block_size, '\0') + block(1, 0, 77));
    // /partly.bin has an absent piece, so it cannot be rebuilt whole and nothing is written for
    // it.
    EXPECT_FALSE(fs::exists(recovered_.path / "1000/X/partly.bin.20261214T010203Z")) << "not whole: not kept";
    // Once settled, left0 and its journal are gone; only the journal-less cache7 remains.
    EXPECT_EQ(names(), (std::vector<std::string>{"cache7"}));

    std::string all;
    for (const auto& l : log_)
        all += l;
    EXPECT_NE(all.find("queued again: /changed.bin"), std::string::npos) << all;
    EXPECT_NE(all.find("Data that did not reach the server kept in " + kept.string() + ": upload /new.bin"),
              std::string::npos) << all;
    EXPECT_NE(all.find("could not be kept (the cache does not hold the whole file): upload /partly.bin"),
              std::string::npos) << all;
}

TEST_F(UnsentLeftovers, LeftoversOfAnEarlierStartAreTakenAgainAndBadJournalsGo)
{
    leave(2, 1, {{1, file_of("/a", 1, {0})}});
    ASSERT_EQ(filesys::take_unsent_leftovers(dir_.path.string(), log_fn_).size(), 1u);
    // Not settled (a kill again); a new run left another.
    leave(2, 1, {{1, file_of("/b", 1, {0})}});
    testsupport::write_file(dir_.path / "cache3", "x");
    // The pair's journal does not read, so the pair is set aside under a number and then deleted.
    testsupport::write_file(dir_.path / "cache3.unsent", "not a journal");
    auto leftovers = filesys::take_unsent_leftovers(dir_.path.string(), log_fn_);
    ASSERT_EQ(leftovers.size(), 2u);
    // The earlier leftover is listed first, ahead of the one taken now.
    EXPECT_EQ(leftovers[0].contents.files.at(1).path, "/a");
    EXPECT_EQ(leftovers[1].contents.files.at(1).path, "/b");
    // The bad journal's pair took a number and went.
    EXPECT_EQ(names(), (std::vector<std::string>{"left0", "left0.unsent", "left2", "left2.unsent"}));

    // A folder others may write to is not the service's: nothing there is taken.
    ASSERT_EQ(::chmod(dir_.path.c_str(), 0777), 0);
    EXPECT_TRUE(filesys::take_unsent_leftovers(dir_.path.string(), log_fn_).empty());
}

} // namespace
