#include "service/cache/cache_fs.hpp"
#include "service/cache/drive_cache.hpp"
#include "service/cache/tests/fake_remote.hpp"

#include "service/ground/service_thread.hpp"
#include "service/ground/work_queue.hpp"

#include "platform/apc.hpp"
#include "platform/tick.hpp"
#include "platform/unique_fd.hpp"
#include "platform/wait.hpp"
#include "tests/support/param_name.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t B = cache_block_size;

class cache_store : public ::testing::Test {
protected:
    static cache_settings small(std::uint32_t promotion = 1)
    {
        cache_settings s;
        s.initial_blocks = 8;
        s.growth_step = 4;
        s.growth_percent = 0;
        s.view_blocks = 4;
        s.promotion_distance = promotion;
        return s;
    }

    // Room enough that nothing is recycled.
    static cache_settings roomy()
    {
        cache_settings s = small(16);
        s.initial_blocks = 32;
        return s;
    }

    void open_store(cache_settings s)
    {
        store.set_settings(s);
        remote.store = &store;
        ASSERT_TRUE(store.open(&remote, dir.path() + "/cache0"));
    }

    cache_fs::file_ref open(const char16_t* name, remote_file& r)
    {
        return store.open_file(&r, name, r.data.size());
    }

    std::vector<std::uint8_t> read(const cache_fs::file_ref& f, std::uint64_t offset, std::uint32_t length,
                                   std::uint32_t expect)
    {
        std::vector<std::uint8_t> out(length);
        EXPECT_EQ(store.read(f, out.data(), offset, length, length), expect);
        out.resize(expect);
        return out;
    }

    static std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t n)
    {
        return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + n)};
    }

    temp_folder dir;
    platform::scoped_fake_tick tick{1000};
    cache_fs store;
    fake_remote remote;
};

TEST_F(cache_store, reads_at_or_past_the_end_answer_zero_and_fetch_nothing)
{
    open_store(small());
    remote_file empty;
    remote_file r = remote_file::pattern(100000, 1);
    auto e = open(u"/empty", empty);
    auto f = open(u"/f", r);
    read(e, 0, 10, 0);
    read(f, 100000, 10, 0);
    read(f, 300000, 10, 0);
    EXPECT_TRUE(remote.take_calls().empty());
}

TEST_F(cache_store, read_of_the_last_block_fetches_only_up_to_the_end_and_only_once)
{
    open_store(small());
    remote_file r = remote_file::pattern(100000, 2);
    auto f = open(u"/f", r);
    EXPECT_EQ(read(f, 90000, 20000, 10000), slice(r.data, 90000, 10000));
    EXPECT_EQ(remote.take_calls(), (std::vector<fetch_call>{{&r, B, 100000 - B, false}}));
    EXPECT_EQ(read(f, 70000, 100, 100), slice(r.data, 70000, 100));
    EXPECT_TRUE(remote.take_calls().empty());
}

TEST_F(cache_store, a_read_shortly_after_the_previous_fetch_fills_the_gap)
{
    open_store(roomy());
    remote_file r = remote_file::pattern(12 * B, 3);
    auto f = open(u"/f", r);
    read(f, 0, 100, 100);
    remote.take_calls();
    // Previous fetch ended at block 1; block 4 is within three blocks of it: 1-4 are fetched.
    EXPECT_EQ(read(f, 4 * B, 100, 100), slice(r.data, 4 * B, 100));
    std::vector<fetch_call> gap;
    for (std::uint64_t b = 1; b <= 4; ++b)
        gap.push_back({&r, b * B, B, true});
    EXPECT_EQ(remote.take_calls(), gap);
    // Next fetch ended at 5; block 9 is four blocks away: only block 9.
    read(f, 9 * B, 100, 100);
    EXPECT_EQ(remote.take_calls(), (std::vector<fetch_call>{{&r, 9ull * B, B, false}}));
    // The skipped blocks were really cached.
    EXPECT_EQ(read(f, 2 * B, B, B), slice(r.data, 2 * B, B));
    EXPECT_TRUE(remote.take_calls().empty());
}

TEST_F(cache_store, continuation_flag_ends_after_ten_seconds)
{
    open_store(roomy());
    remote_file r = remote_file::pattern(4 * B, 4);
    auto f = open(u"/f", r);
    read(f, 0, 10, 10);
    tick.advance(10000);
    read(f, B, 10, 10);
    tick.advance(9999);
    read(f, 2 * B, 10, 10);
    auto calls = remote.take_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[0].continuation);
    EXPECT_FALSE(calls[1].continuation);
    EXPECT_TRUE(calls[2].continuation);
}

TEST_F(cache_store, allocation_takes_from_the_victim_end_and_promotes_a_continuing_fetch_by_the_distance)
{
    open_store(small(1));
    EXPECT_EQ(store.list_order(0), (std::vector<std::uint32_t>{3, 4, 5, 6, 7, 8, 9, 10}));
    remote_file r = remote_file::pattern(4 * B, 5);
    auto f = open(u"/f", r);
    // The file's first fetch continues nothing: its block goes to the recent end.
    read(f, 0, 10, 10);
    EXPECT_EQ(store.list_order(0), (std::vector<std::uint32_t>{4, 5, 6, 7, 8, 9, 10, 3}));
    // Fetches that continue it go behind the blocks never used, here past the recent end.
    read(f, B, 10, 10);
    EXPECT_EQ(store.list_order(0), (std::vector<std::uint32_t>{5, 6, 7, 8, 9, 10, 3, 4}));
    // Six files of a block each spend the unused blocks.
    std::vector<remote_file> ones;
    for (unsigned k = 0; k < 6; ++k)
        ones.push_back(remote_file::pattern(B, 20 + k));
    std::vector<cache_fs::file_ref> one_refs;
    const char16_t* names[] = {u"/o1", u"/o2", u"/o3", u"/o4", u"/o5", u"/o6"};
    for (unsigned k = 0; k < 6; ++k) {
        one_refs.push_back(open(names[k], ones[k]));
        read(one_refs.back(), 0, 10, 10);
    }
    EXPECT_EQ(store.list_order(0), (std::vector<std::uint32_t>{3, 4, 5, 6, 7, 8, 9, 10}));
    remote.take_calls();
    // From now on fetches that continue the file move one place from the victim end: the pass
    // recycles its own blocks (block 3 held file block 0, block 4 file block 1).
    read(f, 2 * B, 10, 10);
    EXPECT_EQ(store.list_order(0), (std::vector<std::uint32_t>{4, 3, 5, 6, 7, 8, 9, 10}));
    read(f, 3 * B, 10, 10);
    EXPECT_EQ(store.list_order(0), (std::vector<std::uint32_t>{3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(remote.take_calls().size(), 2u);
    for (unsigned k = 0; k < 6; ++k)
        EXPECT_EQ(read(one_refs[k], 0, 10, 10), slice(ones[k].data, 0, 10)) << k;
    EXPECT_TRUE(remote.take_calls().empty()) << "the pass recycled another file's block";
    // Blocks read while fully cached are not moved.
    auto before = store.list_order(0);
    EXPECT_EQ(read(f, 3 * B, 10, 10), slice(r.data, 3 * B, 10));
    EXPECT_TRUE(remote.take_calls().empty());
    EXPECT_EQ(store.list_order(0), before);
    EXPECT_EQ(read(f, 0, 10, 10), slice(r.data, 0, 10));
    EXPECT_EQ(remote.take_calls(), (std::vector<fetch_call>{{&r, 0, B, false}})) << "file block 0 was recycled";
}

// Reads all over a file keep what they fetched until the whole cache has been used, and a pass
// through another file recycles its own blocks, not theirs.
TEST_F(cache_store, blocks_of_reads_here_and_there_outlive_a_pass_through_another_file)
{
    open_store(small(1));
    remote_file r = remote_file::pattern(50 * B, 7);
    remote_file pass = remote_file::pattern(12 * B, 8);
    auto f = open(u"/f", r);
    auto g = open(u"/g", pass);
    // Seven blocks of an eight-block cache, no read continuing the fetch before it or coming
    // close enough after it to fill the gap.
    const std::uint64_t scattered[] = {0, 10, 20, 30, 40, 5, 35};
    for (std::uint64_t b : scattered)
        EXPECT_EQ(read(f, b * B + 100, 10, 10), slice(r.data, b * B + 100, 10)) << "block " << b;
    EXPECT_EQ(remote.take_calls().size(), std::size(scattered));
    for (std::uint64_t b : scattered)
        EXPECT_EQ(read(f, b * B, 10, 10), slice(r.data, b * B, 10)) << "block " << b;
    EXPECT_TRUE(remote.take_calls().empty()) << "a scattered read was recycled before the cache was full";

    for (std::uint64_t b = 0; b < 12; ++b)
        EXPECT_EQ(read(g, b * B, B, B), slice(pass.data, b * B, B)) << "pass block " << b;
    EXPECT_EQ(remote.take_calls().size(), 12u);
    // The pass took the one block left, then cycled through the two blocks at the victim end:
    // of the scattered reads only the two oldest gave up their blocks.
    for (std::uint64_t b : scattered)
        EXPECT_EQ(read(f, b * B, 10, 10), slice(r.data, b * B, 10)) << "block " << b;
    EXPECT_EQ(remote.take_calls(), (std::vector<fetch_call>{{&r, 0, B, false}, {&r, 10 * B, B, false}}));
}

// A pass through a file takes the blocks that never held data before it recycles its own: a file
// that fits in them is all there when it is read again. Once they are spent, the pass goes on
// recycling its own blocks, not those of the file before it.
TEST_F(cache_store, a_pass_fills_the_unused_blocks_before_it_recycles_its_own)
{
    cache_settings s = small(1);
    s.initial_blocks = 32;
    open_store(s);
    remote_file first = remote_file::pattern(24 * B, 13);
    remote_file second = remote_file::pattern(40 * B, 14);
    auto f = open(u"/f", first);
    auto g = open(u"/g", second);
    struct pass_case {
        const char* name;
        const cache_fs::file_ref& file;
        const remote_file& data;
        std::uint64_t blocks;
        std::size_t fetched_again;  // by the second read of the same file
    };
    const pass_case passes[] = {
        {"fits in the unused blocks", f, first, 24, 0},
        {"larger than what is left", g, second, 40, 40},
    };
    for (const pass_case& c : passes) {
        for (int round = 0; round < 2; ++round) {
            for (std::uint64_t b = 0; b < c.blocks; ++b)
                EXPECT_EQ(read(c.file, b * B, B, B), slice(c.data.data, b * B, B)) << c.name << " block " << b;
            const std::size_t calls = remote.take_calls().size();
            if (round == 0)
                EXPECT_GT(calls, 0u) << c.name;
            else
                EXPECT_EQ(calls == 0, c.fetched_again == 0) << c.name << ": " << calls << " fetches";
        }
    }
    // The second pass recycled its own blocks: most of the first file is still there.
    std::size_t first_missing = 0;
    for (std::uint64_t b = 0; b < 24; ++b) {
        EXPECT_EQ(read(f, b * B, B, B), slice(first.data, b * B, B)) << "block " << b;
        first_missing += remote.take_calls().size();
    }
    EXPECT_LE(first_missing, 4u);
}

// Fetches the owner marks as data to keep grow the cache rather than recycle what it holds, once
// the blocks never used are spent; others recycle as before, and so do they when growth is refused
// or would pass the owner's ceiling.
TEST_F(cache_store, data_to_keep_grows_the_cache_instead_of_recycling_other_data)
{
    struct keep_case {
        const char* name;
        std::uint64_t held;      // scattered blocks of f read before (of an eight-block cache)
        bool keep;
        int decision;
        std::uint32_t blocks;    // the cache's size after g's reads
        std::uint64_t kept;      // f's blocks still there after g's reads
    };
    const keep_case cases[] = {
        {"kept: the cache grows", 8, true, grow_normal, 12, 8},
        {"kept, with blocks never used: no growth", 2, true, grow_normal, 8, 2},
        {"not kept: recycled", 8, false, grow_normal, 8, 4},
        {"kept, growth refused: recycled", 8, true, grow_refuse, 8, 4},
        {"kept, the cache at its ceiling: recycled", 8, true, grow_exact, 8, 4},
    };
    for (const keep_case& c : cases) {
        SCOPED_TRACE(c.name);
        cache_fs s;
        s.set_settings(small(1));
        fake_remote owner;
        owner.store = &s;
        ASSERT_TRUE(s.open(&owner, dir.path() + "/keep"));
        remote_file r = remote_file::pattern(40 * B, 11);
        remote_file other = remote_file::pattern(40 * B, 12);
        auto f = s.open_file(&r, u"/f", r.data.size());
        auto g = s.open_file(&other, u"/g", other.data.size());
        std::vector<std::uint8_t> buf(10);
        for (std::uint64_t k = 0; k < c.held; ++k)
            ASSERT_EQ(s.read(f, buf.data(), k * 5 * B, 10, 10), 10u);
        owner.keep = c.keep;
        owner.decision = c.decision;
        // Four blocks of g, far apart: none continues a fetch or fills a gap.
        for (std::uint64_t b : {0, 10, 20, 30}) {
            ASSERT_EQ(s.read(g, buf.data(), b * B + 7, 10, 10), 10u);
            EXPECT_EQ(buf, slice(other.data, b * B + 7, 10));
        }
        EXPECT_EQ(s.block_count(), c.blocks);
        std::uint64_t kept = 0;
        for (std::uint64_t k = 0; k < c.held; ++k)
            kept += s.holds(f, k * 5 * B + 3, 10) ? 1 : 0;
        EXPECT_EQ(kept, c.kept);
        owner.keep = false;
        for (std::uint64_t k = 0; k < c.held; ++k) {
            ASSERT_EQ(s.read(f, buf.data(), k * 5 * B + 3, 10, 10), 10u);
            EXPECT_EQ(buf, slice(r.data, k * 5 * B + 3, 10));
        }
        s.close_file(f);
        s.close_file(g);
        s.close();
    }
}

TEST_F(cache_store, a_distance_of_half_the_cache_or_more_moves_to_the_recent_end)
{
    open_store(small(4));
    remote_file r = remote_file::pattern(B, 6);
    auto f = open(u"/f", r);
    read(f, 0, 10, 10);
    EXPECT_EQ(store.list_order(0), (std::vector<std::uint32_t>{4, 5, 6, 7, 8, 9, 10, 3}));
}

TEST_F(cache_store, partial_write_fetches_head_and_tail_of_a_new_block)
{
    open_store(small(4));
    remote_file r = remote_file::pattern(200000, 7);
    auto f = open(u"/f", r);
    std::vector<std::uint8_t> data(100, 0xEE);
    ASSERT_EQ(store.write(f, data.data(), 10, 100), 100u);
    EXPECT_EQ(remote.take_calls(),
              (std::vector<fetch_call>{{&r, 0, 10, false}, {&r, 110, B - 110, false}}));
    // Into the file's short last block: the tail stops at the end of the file.
    ASSERT_EQ(store.write(f, data.data(), 3 * B + 10, 100), 100u);
    EXPECT_EQ(remote.take_calls(), (std::vector<fetch_call>{{&r, 3ull * B, 10, false},
                                                            {&r, 3ull * B + 110, 200000 - 3 * B - 110, false}}));
    std::vector<std::uint8_t> expect = r.data;
    std::fill_n(expect.begin() + 10, 100, 0xEE);
    std::fill_n(expect.begin() + 3 * B + 10, 100, 0xEE);
    EXPECT_EQ(read(f, 0, 200000, 200000), expect);
    EXPECT_EQ(remote.take_calls().size(), 2u);  // blocks 1 and 2 only
    EXPECT_EQ(store.list_order(2).size(), 2u);  // the written blocks wait for upload
}

TEST_F(cache_store, extending_write_zeroes_past_the_new_end)
{
    open_store(small(4));
    remote_file r = remote_file::pattern(100, 8);
    auto f = open(u"/f", r);
    std::vector<std::uint8_t> data(70000, 0x5A);
    ASSERT_EQ(store.write(f, data.data(), 100, 70000), 70000u);
    EXPECT_EQ(remote.take_calls(), (std::vector<fetch_call>{{&r, 0, 100, false}}));
    std::vector<std::uint8_t> expect = r.data;
    expect.insert(expect.end(), data.begin(), data.end());
    EXPECT_EQ(read(f, 0, 80000, 70100), expect);
    EXPECT_TRUE(remote.take_calls().empty());
}

// A small file written from empty: the rest of its block holds zeros in the cache file, whether
// the block is space the cache file never used (left as it is: only the written page is touched)
// or another file's block, recycled.
TEST_F(cache_store, a_short_last_block_holds_zeros_and_new_space_is_not_written_over)
{
    open_store(small(1));
    const std::string path = dir.path() + "/cache0";
    auto pages_in_memory = [&] {
        const int fd = ::open(path.c_str(), O_RDONLY);
        struct stat st {};
        ::fstat(fd, &st);
        const auto length = static_cast<std::size_t>(st.st_size);
        void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> in((length + page - 1) / page);
        ::mincore(base, length, in.data());
        ::munmap(base, length);
        ::close(fd);
        return std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; });
    };
    remote_file empty_new = remote_file::pattern(0, 1);
    auto f = open(u"/new", empty_new);
    const std::vector<std::uint8_t> fresh(4096, 0xC3);
    ASSERT_EQ(store.write(f, fresh.data(), 0, 4096), 4096u);
    EXPECT_EQ(pages_in_memory(), 1);

    remote_file other = remote_file::pattern(8 * B, 5);
    auto g = open(u"/other", other);
    for (std::uint64_t b = 0; b < 8; ++b)
        read(g, b * B, B, B);
    remote_file empty_old = remote_file::pattern(0, 2);
    auto h = open(u"/recycled", empty_old);
    const std::vector<std::uint8_t> recycled(4096, 0x3C);
    ASSERT_EQ(store.write(h, recycled.data(), 0, 4096), 4096u);

    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int found = 0;
    for (const auto& written : {fresh, recycled})
        for (std::size_t at = 0; at + B <= raw.size(); at += B) {
            if (!std::equal(written.begin(), written.end(), raw.begin() + static_cast<std::ptrdiff_t>(at)))
                continue;
            ++found;
            EXPECT_EQ(std::count(raw.begin() + static_cast<std::ptrdiff_t>(at + 4096),
                          raw.begin() + static_cast<std::ptrdiff_t>(at + B), 0),
                B - 4096)
                << "block at " << at;
        }
    EXPECT_EQ(found, 2);
}

TEST_F(cache_store, write_past_the_end_reads_back_zeros_in_between)
{
    open_store(small(4));
    remote_file r = remote_file::pattern(100, 9);
    auto f = open(u"/f", r);
    std::uint8_t byte = 0x77;
    ASSERT_EQ(store.write(f, &byte, 200000, 1), 1u);
    EXPECT_EQ(remote.take_calls(), (std::vector<fetch_call>{{&r, 0, 100, false}}));
    auto all = read(f, 0, 200001, 200001);
    EXPECT_EQ(slice(all, 0, 100), r.data);
    EXPECT_EQ(std::count(all.begin() + 100, all.begin() + 200000, 0), 200000 - 100);
    EXPECT_EQ(all[200000], 0x77);
    EXPECT_TRUE(remote.take_calls().empty());
}

TEST_F(cache_store, extend_marks_holes_and_fetches_only_the_head_of_the_old_last_block)
{
    open_store(small(4));
    struct case_t {
        std::uint64_t old_size;
        std::vector<fetch_call> fetched;
    };
    remote_file aligned = remote_file::pattern(B, 10);
    remote_file odd = remote_file::pattern(70000, 11);
    for (auto [r, calls] : {std::pair{&aligned, std::vector<fetch_call>{}},
                            std::pair{&odd, std::vector<fetch_call>{{&odd, B, 70000 - B, false}}}}) {
        auto f = store.open_file(r, r == &aligned ? u"/aligned" : u"/odd", r->data.size());
        ASSERT_TRUE(store.set_size(f, 200000));
        EXPECT_EQ(remote.take_calls(), calls);
        auto tail = read(f, B, 200000 - B, 200000 - B);
        std::size_t kept = r->data.size() - B;
        EXPECT_EQ(slice(tail, 0, kept), slice(r->data, B, kept));
        EXPECT_EQ(std::count(tail.begin() + static_cast<std::ptrdiff_t>(kept), tail.end(), 0),
                  static_cast<std::ptrdiff_t>(tail.size() - kept));
        EXPECT_TRUE(remote.take_calls().empty()) << "holes are never fetched";
        // A write into a hole fetches nothing either.
        std::uint8_t byte = 1;
        ASSERT_EQ(store.write(f, &byte, 3 * B + 5, 1), 1u);
        EXPECT_TRUE(remote.take_calls().empty());
    }
}

TEST_F(cache_store, zeros_of_a_read_hole_survive_recycling)
{
    open_store(small(4));
    remote_file r = remote_file::pattern(4 * B, 30);
    auto f = open(u"/f", r);
    ASSERT_TRUE(store.set_size(f, B));
    ASSERT_TRUE(store.set_size(f, 4 * B));  // blocks 1-3 are holes now; the server still has bytes there
    read(f, B, 3 * B, 3 * B);
    remote_file other = remote_file::pattern(8 * B, 31);
    auto g = open(u"/g", other);
    for (std::uint32_t b = 0; b < 8; ++b)
        read(g, std::uint64_t{b} * B, 10, 10);  // recycles whatever may be recycled
    remote.take_calls();
    auto tail = read(f, B, 3 * B, 3 * B);
    EXPECT_EQ(std::count(tail.begin(), tail.end(), 0), 3 * B);
    for (const fetch_call& c : remote.take_calls())
        EXPECT_NE(c.context, &r) << "fetched " << c.offset;
}

TEST_F(cache_store, shrinking_moves_the_cut_blocks_to_the_victim_end)
{
    open_store(small(4));
    remote_file r = remote_file::pattern(4 * B, 12);
    auto f = open(u"/f", r);
    read(f, 0, 4 * B, 4 * B);
    EXPECT_EQ(store.list_order(0), (std::vector<std::uint32_t>{7, 8, 9, 10, 3, 4, 5, 6}));
    ASSERT_TRUE(store.set_size(f, B));
    EXPECT_EQ(store.list_order(0), (std::vector<std::uint32_t>{6, 5, 4, 7, 8, 9, 10, 3}));
    read(f, B, 10, 0);
}

TEST_F(cache_store, reopening_with_the_same_size_reuses_blocks_and_with_another_drops_them)
{
    open_store(small(4));
    remote_file r = remote_file::pattern(2 * B, 13);
    auto f = open(u"/f", r);
    read(f, 0, 2 * B, 2 * B);
    store.close_file(f);
    remote.take_calls();
    auto again = open(u"/f", r);
    EXPECT_EQ(again, f) << "a closed record with blocks stays cached";
    read(again, 0, 2 * B, 2 * B);
    EXPECT_TRUE(remote.take_calls().empty());
    store.close_file(again);
    r.data.resize(2 * B - 1);
    auto changed = open(u"/f", r);
    EXPECT_EQ(read(changed, 0, 2 * B, 2 * B - 1), r.data);
    EXPECT_EQ(remote.take_calls().size(), 2u);
}

TEST_F(cache_store, one_record_serves_two_users_until_both_close)
{
    open_store(small(4));
    remote_file r = remote_file::pattern(100, 14);
    auto a = open(u"/f", r);
    auto b = open(u"/f", r);
    ASSERT_EQ(a, b);
    store.close_file(a);
    // No blocks, but still open for b: it must stay in the map and usable.
    EXPECT_EQ(read(b, 0, 100, 100), r.data);
    EXPECT_EQ(open(u"/f", r), b);
}

TEST_F(cache_store, rename_onto_an_open_record_detaches_it)
{
    open_store(small(4));
    remote_file ra = remote_file::pattern(100, 15);
    remote_file rb = remote_file::pattern(100, 16);
    auto a = open(u"/a", ra);
    auto b = open(u"/b", rb);
    read(b, 0, 100, 100);
    store.rename(u"/a", u"/b");
    store.close_file(b);  // detached: destroyed, without touching the name now held by a
    EXPECT_EQ(store.open_file(&ra, u"/b", 100), a);
    EXPECT_NE(store.open_file(&ra, u"/a", 100), a);
}

// A record its users filled before another file took its name keeps those blocks off the recycling
// list: its name on the server holds another file now, so nothing could fetch them again.
TEST_F(cache_store, rename_onto_an_open_filled_record_keeps_its_blocks_from_recycling)
{
    open_store(small(4));
    remote.decision = grow_refuse;
    remote_file ra = remote_file::pattern(100, 24);
    remote_file rb = remote_file::pattern(2 * B, 25);
    remote_file rc = remote_file::pattern(8 * B, 26);
    auto a = open(u"/a", ra);
    auto b = open(u"/b", rb);
    ASSERT_TRUE(store.fill(b));
    store.rename(u"/a", u"/b");
    auto c = open(u"/c", rc);
    for (int pass = 0; pass < 3; ++pass)
        for (std::uint32_t i = 0; i < 8; ++i)
            read(c, i * B, 100, 100);
    remote.take_calls();
    EXPECT_EQ(read(b, 0, 2 * B, 2 * B), rb.data);
    EXPECT_TRUE(remote.take_calls().empty()) << "served from its own blocks";
}

TEST_F(cache_store, rename_onto_a_closed_record_gives_its_blocks_back)
{
    open_store(small(4));
    remote_file ra = remote_file::pattern(100, 17);
    remote_file rb = remote_file::pattern(100, 18);
    auto a = open(u"/a", ra);
    auto b = open(u"/b", rb);
    std::uint8_t byte = 1;
    ASSERT_EQ(store.write(b, &byte, 0, 1), 1u);
    store.close_file(b);
    ASSERT_EQ(store.list_order(2).size(), 1u);
    store.rename(u"/a", u"/b");
    EXPECT_TRUE(store.list_order(2).empty());
    EXPECT_EQ(store.list_order(0).front(), 3u);
    EXPECT_EQ(store.open_file(&ra, u"/b", 100), a);
}

TEST_F(cache_store, full_of_dirty_blocks_and_growth_refused_a_write_fails)
{
    open_store(small(4));
    remote.decision = grow_refuse;
    remote_file r;
    auto f = open(u"/f", r);
    std::vector<std::uint8_t> data(8 * B, 3);
    ASSERT_EQ(store.write(f, data.data(), 0, 8 * B), 8 * B);
    EXPECT_EQ(store.list_order(2).size(), 8u);
    EXPECT_TRUE(store.list_order(0).empty());
    EXPECT_EQ(store.write(f, data.data(), 8 * B, 10), 0u);
    EXPECT_EQ(store.file_bytes(), 8ull * B);
    read(f, 8 * B, 10, 0);  // size unchanged
    // Unsaved data are never recycled for another file.
    remote_file other = remote_file::pattern(100, 19);
    auto g = open(u"/g", other);
    read(g, 0, 100, 0);
    EXPECT_EQ(read(f, 0, 8 * B, 8 * B), data);
    EXPECT_EQ(remote.wanted, (std::vector<std::uint32_t>{9, 9}));
}

struct growth_case {
    const char* name;
    std::int32_t percent;
    int decision;
    std::uint32_t ceiling;
    std::uint32_t expect_blocks;
};

void PrintTo(const growth_case& c, std::ostream* os)
{
    *os << c.name;
}

class cache_growth : public cache_store, public ::testing::WithParamInterface<growth_case> {};

TEST_P(cache_growth, grows_by_step_percent_and_ceiling)
{
    const growth_case& c = GetParam();
    cache_settings s = small(4);
    s.growth_percent = c.percent;
    open_store(s);
    remote.decision = c.decision;
    remote.ceiling = c.ceiling;
    remote_file r;
    auto f = open(u"/f", r);
    std::vector<std::uint8_t> data(9 * B, 4);
    ASSERT_EQ(store.write(f, data.data(), 0, 9 * B), 9 * B);
    EXPECT_EQ(store.block_count(), c.expect_blocks);
    EXPECT_EQ(store.file_bytes(), std::uint64_t{c.expect_blocks} * B);
    EXPECT_EQ(read(f, 0, 9 * B, 9 * B), data);
}

// 8 blocks, step 4; writing 9 blocks needs one more.
INSTANTIATE_TEST_SUITE_P(steps, cache_growth,
                         ::testing::Values(growth_case{"step", 0, grow_normal, 0xFFFFFFFF, 12},
                                           growth_case{"step_and_percent", 50, grow_normal, 0xFFFFFFFF, 16},
                                           growth_case{"exact", 50, grow_exact, 0xFFFFFFFF, 9},
                                           growth_case{"step_only", 50, grow_step_only, 0xFFFFFFFF, 12},
                                           growth_case{"clipped_to_ceiling", 50, grow_normal, 10, 10},
                                           growth_case{"at_ceiling_grows_by_need", 50, grow_exact, 8, 9}),
                         testsupport::named_by<&growth_case::name>());

TEST_F(cache_store, growth_places_one_new_block_at_the_recent_end_and_several_at_the_victim_end)
{
    for (int decision : {grow_exact, grow_normal}) {
        cache_fs s;
        cache_settings settings = small(8);
        s.set_settings(settings);
        remote.store = &s;
        ASSERT_TRUE(s.open(&remote, dir.path() + "/cache1"));
        remote.decision = decision;
        // Eight written and uploaded blocks, all held by an upload stream.
        remote_file r;
        auto f = s.open_file(&r, u"/f", 0);
        std::vector<std::uint8_t> data(8 * B, 5);
        ASSERT_EQ(s.write(f, data.data(), 0, 8 * B), 8 * B);
        s.release_to_lru(f);
        auto stream = s.open_stream(f);
        ASSERT_TRUE(stream);
        remote_file g_data = remote_file::pattern(10, 20);
        auto g = s.open_file(&g_data, u"/g", 10);
        std::vector<std::uint8_t> out(10);
        ASSERT_EQ(s.read(g, out.data(), 0, 10, 10), 10u);
        auto order = s.list_order(0);
        if (decision == grow_exact) {
            EXPECT_EQ(s.block_count(), 9u);
            EXPECT_EQ(order.back(), 11u);  // taken only after all eight were found held
        } else {
            EXPECT_EQ(s.block_count(), 12u);
            EXPECT_EQ(order.front(), 12u);  // 11 was taken first, 12-14 are next
            EXPECT_EQ(order[1], 13u);
        }
        s.close_stream(std::move(stream), true);
        remote.take_calls();
    }
}

TEST_F(cache_store, short_fetches_never_become_data)
{
    open_store(small(4));
    remote_file r = remote_file::pattern(3 * B, 21);
    auto f = open(u"/f", r);
    remote.short_by = 1;
    std::vector<std::uint8_t> out(B);
    EXPECT_EQ(store.read(f, out.data(), 0, 10, 10), 0u);
    std::uint8_t byte = 0x42;
    EXPECT_EQ(store.write(f, &byte, B + 10, 1), 0u) << "head of the block came short";
    EXPECT_FALSE(store.fill(f));
    EXPECT_FALSE(store.open_stream(f)) << "an incomplete file cannot be streamed";
    EXPECT_TRUE(store.list_order(2).empty()) << "nothing half-filled waits for upload";
    remote.short_by = 0;
    remote.take_calls();
    EXPECT_EQ(read(f, 0, 3 * B, 3 * B), r.data);
    EXPECT_EQ(remote.take_calls().size(), 3u);
}

TEST_F(cache_store, another_files_block_is_not_moved_by_a_stale_listing)
{
    open_store(small(4));
    remote_file ra = remote_file::pattern(2 * B, 22);
    auto a = open(u"/a", ra);
    read(a, 0, 10, 10);  // a's block 0 in cache block 3
    remote_file rb;
    auto b = open(u"/b", rb);
    std::vector<std::uint8_t> data(8 * B, 6);
    remote.decision = grow_refuse;
    ASSERT_EQ(store.write(b, data.data(), 0, 8 * B), 8 * B);  // takes every block, 3 included
    ASSERT_EQ(store.list_order(2).size(), 8u);
    ASSERT_TRUE(store.set_size(a, 10));
    store.drop_blocks(a);
    store.release_to_lru(a);
    auto reopened = store.open_file(&ra, u"/a", 5);
    (void)reopened;
    EXPECT_EQ(store.list_order(2).size(), 8u);
    EXPECT_TRUE(store.list_order(0).empty());
    EXPECT_EQ(read(b, 0, 8 * B, 8 * B), data);
}

TEST_F(cache_store, a_read_around_written_blocks_leaves_them_dirty)
{
    open_store(small(4));
    remote_file r = remote_file::pattern(3 * B, 29);
    auto f = open(u"/f", r);
    std::uint8_t byte = 0x11;
    ASSERT_EQ(store.write(f, &byte, B, 1), 1u);  // the whole block 1 is fetched around it
    read(f, 0, 3 * B, 3 * B);                    // fetches 0 and 2, passes the dirty block 1
    EXPECT_EQ(store.list_order(2).size(), 1u);
    EXPECT_EQ(store.list_order(0).size(), 7u);
}

TEST_F(cache_store, fill_completes_a_file_and_a_stream_reads_it_back)
{
    open_store(small(4));
    remote_file r = remote_file::pattern(150000, 23);
    auto f = open(u"/f", r);
    read(f, B, 10, 10);
    std::vector<std::uint8_t> data(5, 0x99);
    ASSERT_EQ(store.write(f, data.data(), 140000, 5), 5u);
    remote.take_calls();
    ASSERT_TRUE(store.fill(f));
    EXPECT_EQ(remote.take_calls(), (std::vector<fetch_call>{{&r, 0, B, false}}));
    EXPECT_EQ(store.list_order(2).size(), 3u);
    std::vector<std::uint8_t> expect = r.data;
    std::fill_n(expect.begin() + 140000, 5, 0x99);

    auto stream = store.open_stream(f);
    ASSERT_TRUE(stream);
    std::vector<std::uint8_t> got;
    for (int pass = 0; pass < 2; ++pass) {
        got.clear();
        std::vector<std::uint8_t> chunk(10000);
        while (std::uint32_t n = store.read_stream(*stream, chunk.data(), 10000))
            got.insert(got.end(), chunk.begin(), chunk.begin() + n);
        EXPECT_EQ(got, expect);
        EXPECT_EQ(store.read_stream(*stream, chunk.data(), 0), 0u);  // rewinds
    }
    store.close_stream(std::move(stream), true);
    EXPECT_TRUE(store.list_order(2).empty());
    EXPECT_EQ(store.list_order(0).size(), 8u);
}

// Between a failed upload and its next try, reads of other files take every block they may reuse;
// the written blocks must not be among them, or the next try would send the server's old bytes.
TEST_F(cache_store, blocks_of_a_failed_upload_stay_dirty_until_it_is_tried_again)
{
    open_store(small(4));
    remote_file r = remote_file::pattern(3 * B, 30);
    auto f = open(u"/f", r);
    std::vector<std::uint8_t> data(3 * B, 0x5a);
    ASSERT_EQ(store.write(f, data.data(), 0, 3 * B), 3 * B);
    ASSERT_TRUE(store.fill(f));
    auto stream = store.open_stream(f);
    ASSERT_TRUE(stream);
    store.close_stream(std::move(stream), false);
    EXPECT_EQ(store.list_order(2).size(), 3u);

    remote.decision = grow_refuse;
    remote_file other = remote_file::pattern(8 * B, 31);
    auto g = open(u"/g", other);
    for (std::uint32_t p = 0; p < 8; ++p)
        EXPECT_EQ(read(g, std::uint64_t{p} * B, B, B), slice(other.data, std::size_t{p} * B, B));
    EXPECT_EQ(store.block_count(), 8u);
    remote.take_calls();

    ASSERT_TRUE(store.fill(f));
    EXPECT_TRUE(remote.take_calls().empty()) << "written data were fetched from the server again";
    stream = store.open_stream(f);
    ASSERT_TRUE(stream);
    std::vector<std::uint8_t> got(3 * B);
    EXPECT_EQ(store.read_stream(*stream, got.data(), 3 * B), 3 * B);
    EXPECT_EQ(got, data);
    store.close_stream(std::move(stream), true);
    EXPECT_TRUE(store.list_order(2).empty()) << "an upload that went through leaves nothing dirty";
}

TEST_F(cache_store, sizes_past_what_the_store_holds_are_refused)
{
    open_store(small(4));
    remote_file r;
    const std::uint64_t largest = cache_max_file_blocks * B;
    EXPECT_TRUE(store.open_file(&r, u"/largest", largest));
    for (std::uint64_t size : {largest + 1, std::uint64_t{1} << 50, std::uint64_t{INT64_MAX}, ~std::uint64_t{0}})
        EXPECT_FALSE(store.open_file(&r, u"/huge", size)) << size;
}

// A file's block list follows the positions used, so a huge file costs only what is read of it.
TEST_F(cache_store, block_list_grows_with_the_positions_used)
{
    open_store(small(4));
    remote_file r = remote_file::pattern(20 * B, 32);
    auto f = store.open_file(&r, u"/large", cache_max_file_blocks * B);
    ASSERT_TRUE(f);
    EXPECT_EQ(read(f, 10, 10, 10), slice(r.data, 10, 10));
    EXPECT_EQ(f->blocks.size(), 1u);
    EXPECT_EQ(read(f, 12 * B, 10, 10), slice(r.data, 12 * B, 10));
    EXPECT_EQ(f->blocks.size(), 13u);

    // Positions past the list after a truncate and a growth read as zeros, not as server data.
    ASSERT_TRUE(store.set_size(f, 2 * B + 100));
    ASSERT_TRUE(store.set_size(f, 30 * B));
    remote.take_calls();
    std::vector<std::uint8_t> tail = read(f, 2 * B, 28 * B, 28 * B);
    EXPECT_EQ(slice(tail, 0, 100), slice(r.data, 2 * B, 100));
    EXPECT_EQ(std::count(tail.begin() + 100, tail.end(), 0), static_cast<std::ptrdiff_t>(tail.size() - 100));
    EXPECT_TRUE(remote.take_calls().empty());
}

TEST_F(cache_store, aborted_fill_answers_false)
{
    open_store(small(4));
    remote_file r = remote_file::pattern(2 * B, 24);
    auto f = open(u"/f", r);
    struct aborting : fake_remote {
        cache_fs* s;
        cache_fs::file_ref file;
        std::uint32_t read_range(void* c, void* d, std::uint64_t o, std::uint32_t l, bool k) override
        {
            s->abort_fill(file);
            return fake_remote::read_range(c, d, o, l, k);
        }
    };
    store.close();
    aborting cb;
    cb.s = &store;
    ASSERT_TRUE(store.open(&cb, dir.path() + "/cache0"));
    f = store.open_file(&r, u"/f", r.data.size());
    cb.file = f;
    EXPECT_FALSE(store.fill(f));
    EXPECT_EQ(cb.calls.size(), 1u) << "the first block was filled, the second not fetched";
    EXPECT_EQ(store.list_order(2).size(), 1u);
}

TEST_F(cache_store, multi_block_reads_arrive_through_receive)
{
    cache_settings s = small(4);
    s.multi_block_reads = true;
    open_store(s);
    remote_file r = remote_file::pattern(3 * B + 5, 25);
    auto f = open(u"/f", r);
    EXPECT_EQ(read(f, 0, 3 * B + 5, 3 * B + 5), r.data);
    EXPECT_EQ(remote.block_calls, 1u);
    remote_file q = remote_file::pattern(2 * B, 26);
    auto g = open(u"/g", q);
    remote.short_by = 7;
    read(g, 0, 2 * B, 0);
}

// Large reads go out in place through views; small ones, fills and writes go through the cache
// file and map nothing. The bytes are the server's either way.
TEST_F(cache_store, large_reads_are_offered_in_place_and_small_ones_copied)
{
    open_store(roomy());
    remote_file r = remote_file::pattern(12 * B + 7, 29);
    auto f = open(u"/f", r);
    struct step {
        std::uint64_t offset;
        std::uint32_t length;
        bool offered;
    };
    const step steps[] = {
        {0, 4096, false},              // fetches a block, copies 4 KiB
        {B - 10, 20, false},           // across a block edge
        {B / 2, 2 * B - 1, false},     // just below the in-place size
        {100, 2 * B + 5, true},        // first in-place read
        {3 * B + 1, 9 * B + 6, true},  // to the end of the file
        {5 * B, 8 * B, true},          // answered up to the end only
    };
    for (const step& t : steps) {
        SCOPED_TRACE(testing::Message() << "offset " << t.offset << " length " << t.length);
        const auto expect = static_cast<std::uint32_t>(std::min<std::uint64_t>(t.length, r.data.size() - t.offset));
        std::vector<std::uint8_t> offered;
        int calls = 0;
        const cache_fs::view_sink sink = [&](std::span<const std::span<const std::byte>> parts) {
            ++calls;
            for (const auto& p : parts) {
                const auto* b = reinterpret_cast<const std::uint8_t*>(p.data());
                offered.insert(offered.end(), b, b + p.size());
            }
            return true;
        };
        std::vector<std::uint8_t> out(t.length, 0xEE);
        const std::size_t views_before = store.views()->mapped_views();
        ASSERT_EQ(store.read(f, out.data(), t.offset, t.length, t.length, nullptr, &sink), expect);
        const auto wanted = slice(r.data, t.offset, expect);
        if (t.offered) {
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(offered, wanted);
            EXPECT_EQ(out, std::vector<std::uint8_t>(t.length, 0xEE)) << "nothing copied";
        } else {
            EXPECT_EQ(calls, 0);
            out.resize(expect);
            EXPECT_EQ(out, wanted);
            EXPECT_EQ(store.views()->mapped_views(), views_before) << "a copied read maps no view";
        }
    }
    // A sink that refuses has the bytes copied instead.
    const cache_fs::view_sink refuse = [](std::span<const std::span<const std::byte>>) { return false; };
    std::vector<std::uint8_t> out(4 * B);
    ASSERT_EQ(store.read(f, out.data(), B + 3, 4 * B, 4 * B, nullptr, &refuse), 4 * B);
    EXPECT_EQ(out, slice(r.data, B + 3, 4 * B));
}

// Views are mapped for writes (their fallback when the file refuses a write) but not touched.
TEST_F(cache_store, fetches_and_edge_fills_map_no_view)
{
    for (const bool multi : {false, true}) {
        SCOPED_TRACE(multi ? "block-list reads" : "range reads");
        cache_settings s = roomy();
        s.multi_block_reads = multi;
        store.close();
        open_store(s);
        remote_file r = remote_file::pattern(5 * B + 99, 30);
        auto f = open(u"/f", r);
        EXPECT_EQ(read(f, 0, 5 * B + 99, 5 * B + 99), r.data);
        EXPECT_EQ(store.views()->mapped_views(), 0u);
        // A write inside the last block, not cached yet, fetches its head and zeroes its tail.
        store.drop_blocks(f);
        const std::vector<std::uint8_t> data(300, 0x5A);
        ASSERT_EQ(store.write(f, data.data(), 5 * B + 50, 300), 300u);
        std::vector<std::uint8_t> want = r.data;
        want.resize(5 * B + 350, 0x5A);
        std::fill_n(want.begin() + 5 * B + 50, 49, 0x5A);
        EXPECT_EQ(read(f, 0, 5 * B + 350, 5 * B + 350), want);
        ASSERT_TRUE(store.set_size(f, 6 * B));
        EXPECT_EQ(read(f, 5 * B + 350, B - 350, B - 350), std::vector<std::uint8_t>(B - 350, 0));
        store.close_file(f);
    }
}

TEST_F(cache_store, the_sweep_timer_unmaps_idle_views)
{
    auto service_turn = [] {
        while (platform::sleep_ms(0, true) == platform::wait_io_completion) {
        }
    };
    set_service_thread(platform::apc_target::current());
    open_store(small());
    service_turn();  // arms the store's sweep timer
    remote_file r = remote_file::pattern(3 * B, 28);
    auto f = open(u"/f", r);
    std::vector<std::uint8_t> out(3 * B);
    const cache_fs::view_sink take = [](std::span<const std::span<const std::byte>>) { return true; };
    ASSERT_EQ(store.read(f, out.data(), 0, 3 * B, 3 * B, nullptr, &take), 3 * B);
    EXPECT_EQ(store.views()->mapped_views(), 1u);
    tick.advance(1999);
    service_turn();
    while (service_work_queue().run_one()) {
    }
    EXPECT_EQ(store.views()->mapped_views(), 1u) << "no sweep before its period";
    tick.advance(1);
    service_turn();
    ASSERT_EQ(service_work_queue().size(), 1u);
    std::thread([] { service_work_queue().run_one(); }).join();
    EXPECT_EQ(store.views()->mapped_views(), 0u);
    store.close();
    set_service_thread({});
    service_turn();
    while (service_work_queue().run_one()) {
    }
}

TEST_F(cache_store, closed_store_does_nothing_and_a_bad_path_fails_to_open)
{
    remote_file r = remote_file::pattern(10, 27);
    EXPECT_FALSE(store.open_file(&r, u"/f", 10));
    EXPECT_FALSE(store.open(&remote, dir.path() + "/missing/cache0"));
    EXPECT_FALSE(store.is_open());
    open_store(small());
    auto f = open(u"/f", r);
    store.close();
    std::uint8_t b = 0;
    EXPECT_EQ(store.read(f, &b, 0, 1, 1), 0u);
    EXPECT_EQ(store.write(f, &b, 0, 1), 0u);
    EXPECT_FALSE(store.set_size(f, 5));
    store.close_file(f);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/cache0")) << "deleted at close";
}

TEST_F(cache_store, drive_cache_is_private_and_raises_cache_fs_when_it_cannot_be_made)
{
    std::string folder = dir.path() + "/cache";
    ASSERT_NO_THROW(open_drive_cache(store, remote, folder, 3));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder + "/cache3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 128ull * B);
    store.close();

    std::string not_a_folder = dir.path() + "/plain";
    std::ofstream(not_a_folder) << "x";
    try {
        open_drive_cache(store, remote, not_a_folder, 0);
        ADD_FAILURE() << "no exception";
    } catch (const cache_open_error& e) {
        EXPECT_STREQ(e.what(), "cache_fs");
        EXPECT_EQ(e.path(), not_a_folder + "/cache0");
    }
}

}  // namespace

namespace {

// The bytes a pinned read's extents name in the cache file.
std::vector<std::uint8_t> at_extents(int fd, const cache_pinned_read& pinned)
{
    std::vector<std::uint8_t> out;
    for (const auto& e : pinned.extents) {
        std::vector<std::uint8_t> part(e.length);
        EXPECT_EQ(::pread(fd, part.data(), part.size(), static_cast<off_t>(e.offset)), static_cast<ssize_t>(e.length));
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A pinned read names its bytes in the cache file instead of copying them, and they stay there
// until released: a pass through another file under pressure recycles around them, and a write
// to them waits for the release.
TEST_F(cache_store, pinned_blocks_are_neither_recycled_nor_written_until_released)
{
    open_store(small(1));
    remote.decision = grow_refuse;
    remote_file r = remote_file::pattern(4 * B, 7);
    remote_file pass = remote_file::pattern(20 * B, 8);
    auto f = open(u"/f", r);
    auto g = open(u"/g", pass);
    std::vector<std::uint8_t> buffer(2 * B, 0xEE);
    cache_pinned_read pinned;
    ASSERT_EQ(store.read(f, buffer.data(), B / 2, 2 * B, 2 * B, nullptr, nullptr, &pinned), 2 * B);
    ASSERT_NE(pinned.pin, 0u);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(2 * B, 0xEE)) << "the bytes were copied after all";
    EXPECT_EQ(store.pinned_count(), 1u);
    platform::unique_fd fd(store.open_reader());
    ASSERT_TRUE(fd);
    EXPECT_EQ(at_extents(fd.get(), pinned), slice(r.data, B / 2, 2 * B));

    // Twenty blocks through the five an eight-block cache has left, in an order where every fetch
    // goes to the recent end: the whole recycling list turns over.
    for (std::uint64_t i = 0; i < 20; ++i) {
        const std::uint64_t b = i * 7 % 20;
        EXPECT_EQ(read(g, b * B, B, B), slice(pass.data, b * B, B)) << "pass block " << b;
    }
    EXPECT_EQ(at_extents(fd.get(), pinned), slice(r.data, B / 2, 2 * B)) << "a pinned block was recycled";

    std::atomic<bool> written{false};
    std::thread writer([&] {
        const std::vector<std::uint8_t> change(10, 1);
        EXPECT_EQ(store.write(f, change.data(), B, 10), 10u);
        written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(written) << "a write changed a pinned block";
    EXPECT_EQ(at_extents(fd.get(), pinned), slice(r.data, B / 2, 2 * B));
    store.unpin(std::span(&pinned.pin, 1));
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(store.pinned_count(), 0u);
    std::vector<std::uint8_t> expect = slice(r.data, B, 20);
    std::fill_n(expect.begin(), 10, 1);
    EXPECT_EQ(read(f, B, 20, 20), expect);
}

// Pins a driver never releases go after the bound, and all of them with the store; small reads
// are copied as before.
TEST_F(cache_store, pins_are_bounded_in_time_and_go_with_the_store)
{
    open_store(roomy());
    remote_file r = remote_file::pattern(4 * B, 9);
    auto f = open(u"/f", r);
    std::vector<std::uint8_t> buffer(2 * B);
    cache_pinned_read small_read;
    ASSERT_EQ(store.read(f, buffer.data(), 0, 100, 100, nullptr, nullptr, &small_read), 100u);
    EXPECT_EQ(small_read.pin, 0u);
    EXPECT_EQ(slice(buffer, 0, 100), slice(r.data, 0, 100));

    cache_pinned_read pinned;
    ASSERT_EQ(store.read(f, buffer.data(), 0, B, B, nullptr, nullptr, &pinned), B);
    ASSERT_NE(pinned.pin, 0u);
    tick.advance(cache_fs::pin_bound_ms - 1);
    store.expire_pins();
    EXPECT_EQ(store.pinned_count(), 1u);
    tick.advance(1);
    store.expire_pins();
    EXPECT_EQ(store.pinned_count(), 0u);
    const std::vector<std::uint8_t> change(10, 2);
    EXPECT_EQ(store.write(f, change.data(), 0, 10), 10u) << "the expired pin let go of its block";
    store.unpin(std::span(&pinned.pin, 1));  // late: changes nothing

    cache_pinned_read again;
    ASSERT_EQ(store.read(f, buffer.data(), B, B, B, nullptr, nullptr, &again), B);
    ASSERT_NE(again.pin, 0u);
    const std::uint64_t old_store = store.store_id();
    store.close();
    EXPECT_EQ(store.pinned_count(), 0u);
    open_store(roomy());
    EXPECT_NE(store.store_id(), old_store);
    EXPECT_NE(store.store_id(), 0u);
}

} // namespace
