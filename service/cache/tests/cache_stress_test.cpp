// Concurrent readers, writers, resizes, uploads and growth on one store; every byte read is checked.
#include "service/cache/cache_fs.hpp"
#include "service/cache/tests/fake_remote.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Block size of the store; every offset and length below is counted in these.
constexpr std::uint32_t B = cache_block_size;

// Fetches that are safe to run from many threads: the remote files never change during the test.
class shared_remote : public fake_remote {
public:
    // Copies at most length bytes from offset and returns how many it gave, so a range running
    // past the end comes back short. The relaxed increment orders nothing else; it only keeps the
    // count exact across threads.
    std::uint32_t read_range(void* context, void* dest, std::uint64_t offset, std::uint32_t length, bool) override
    {
        auto* file = static_cast<remote_file*>(context);
        std::uint64_t have = offset < file->data.size() ? file->data.size() - offset : 0;
        auto give = static_cast<std::uint32_t>(std::min<std::uint64_t>(have, length));
        std::memcpy(dest, file->data.data() + offset, give);
        fetches.fetch_add(1, std::memory_order_relaxed);
        return give;
    }
    // Always reports a ceiling of 64. A total above 64 gets grow_exact and anything up to 64 gets
    // grow_normal, e.g. 70 gives grow_exact and 64 gives grow_normal.
    int grow_decision(std::uint32_t total, std::uint32_t& ceiling) override
    {
        ceiling = 64;
        return total > 64 ? grow_exact : grow_normal;
    }
    // Atomic because read_range may run on several threads at once.
    std::atomic<std::uint32_t> fetches{0};
};

TEST(cache_stress, concurrent_users_see_only_whole_correct_blocks)
{
    temp_folder dir;
    std::atomic<std::uint32_t> now{0};
    // The store takes its clock from now. Each reader iteration advances it by 3, so the store
    // sees time move only as reads complete.
    cache_fs store([&] { return now.load(); });
    cache_settings s;
    s.initial_blocks = 6;
    s.growth_step = 2;
    s.growth_percent = 10;
    s.view_blocks = 4;
    s.promotion_distance = 2;
    store.set_settings(s);
    shared_remote remote;
    ASSERT_TRUE(store.open(&remote, dir.path() + "/cache0"));

    // Read-only files, larger than the cache together: blocks recycle all the time.
    std::vector<remote_file> sources;
    // Sizes are 6B, 6B+1000 and 6B+2000, each built from its own pattern seed, so the three
    // together far exceed the 6 initial blocks.
    for (std::uint8_t i = 0; i < 3; ++i)
        sources.push_back(remote_file::pattern(6 * B + 1000 * i, i));
    // A written file: writer w owns file blocks 2w and 2w+1 and fills each with one byte value.
    remote_file written_origin;
    // Starts as 8 blocks of zeros, so a span no writer has reached yet reads as 0, which the
    // checker accepts.
    written_origin.data.assign(8 * B, 0);
    auto written = store.open_file(&written_origin, u"/written", 8 * B);

    // Any thread that sees a wrong result sets bad, and every loop tests it, so the whole run
    // winds down early.
    std::atomic<bool> bad{false};
    auto failed = [&](const char* what) {
        ADD_FAILURE() << what;  // thread-safe in GoogleTest on this platform
        bad = true;
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&, r] {
            std::vector<std::uint8_t> buf(2 * B);
            for (int i = 0; i < 150 && !bad; ++i) {
                // Index and name both use (r + i) % 3, which matches sources.size(), so the name
                // /srcN always pairs with sources[N]. The open-and-close thread also opens /src0.
                remote_file& src = sources[(r + i) % sources.size()];
                auto f = store.open_file(&src, std::u16string(u"/src") + char16_t(u'0' + (r + i) % 3), src.data.size());
                // Spreads offsets across the file. The length is then clipped to the bytes left,
                // so a read near the end asks for less than 2B but must still come back whole.
                std::uint64_t off = (std::uint64_t(i) * 40009 + r * 7919) % src.data.size();
                std::uint32_t len = static_cast<std::uint32_t>(std::min<std::uint64_t>(buf.size(), src.data.size() - off));
                std::uint32_t got = store.read(f, buf.data(), off, len, len);
                if (got != len || std::memcmp(buf.data(), src.data.data() + off, len) != 0)
                    failed("a read of a server file came back wrong");
                store.close_file(f);
                now.fetch_add(3);
            }
        });
    }
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            std::vector<std::uint8_t> block(2 * B);
            for (int i = 1; i <= 60 && !bad; ++i) {
                // Writer w writes w*60+1 up to w*60+60, that is 1–60, 61–120, 121–180 and 181–240.
                // The ranges never overlap, never hit 0 and fit in a byte.
                std::fill(block.begin(), block.end(), static_cast<std::uint8_t>(w * 60 + i));
                if (store.write(written, block.data(), std::uint64_t(2 * w) * B, 2 * B) != 2 * B)
                    failed("a write failed");
            }
        });
    }
    threads.emplace_back([&] {
        // Checks the written file: each writer's two blocks always hold a single value.
        std::vector<std::uint8_t> buf(2 * B);
        while (!stop && !bad) {
            for (int w = 0; w < 4; ++w) {
                if (store.read(written, buf.data(), std::uint64_t(2 * w) * B, 2 * B, 2 * B) != 2 * B) {
                    failed("a read of the written file failed");
                    break;
                }
                std::uint8_t v = buf[0];
                // A value of 0 means the span is still untouched. Otherwise the value must be one
                // that writer w wrote, e.g. anything from 121 to 180 for w = 2.
                bool zero_or_own = v == 0 || (v > w * 60 && v <= w * 60 + 60);
                // Every byte of both blocks must equal the first one, so a read that mixes two
                // writes, or a write with zeros, fails.
                if (!zero_or_own || std::count(buf.begin(), buf.end(), v) != static_cast<std::ptrdiff_t>(buf.size()))
                    failed("if (!zero_or_own || std::count(buf.begin(), buf.end(), v) != static_ca");
            }
        }
    });
    threads.emplace_back([&] {
        // Upload cycles on a third file while everything else runs.
        remote_file up = remote_file::pattern(3 * B + 77, 9);
        std::vector<std::uint8_t> got(up.data.size());
        for (int i = 0; i < 20 && !stop && !bad; ++i) {
            auto f = store.open_file(&up, u"/upload", up.data.size());
            if (!store.fill(f)) {
                failed("fill failed");
                break;
            }
            auto stream = store.open_stream(f);
            // A null stream, a short read or any differing byte counts as a failure.
            if (!stream || store.read_stream(*stream, got.data(), static_cast<std::uint32_t>(got.size())) != got.size() ||
                got != up.data)
                failed("the upload stream delivered wrong bytes");
            store.close_stream(std::move(stream), true);
            store.release_to_lru(f);
            store.close_file(f);
        }
    });
    threads.emplace_back([&] {
        // Shrinks and regrows its own file: kept bytes stay, regrown bytes read as zeros.
        remote_file origin = remote_file::pattern(5 * B + 333, 10);
        auto f = store.open_file(&origin, u"/resized", origin.data.size());
        std::vector<std::uint8_t> expect = origin.data;
        std::vector<std::uint8_t> got;
        for (int i = 0; i < 40 && !bad; ++i) {
            // Sizes jump about below 6B: i = 0 gives 1234 and i = 1 gives 79011 before the modulo.
            std::uint64_t size = (std::uint64_t(i) * 77777 + 1234) % (6 * B);
            if (!store.set_size(f, size)) {
                failed("set_size failed");
                break;
            }
            // A shrink drops the tail and a grow appends zeros, which is what the store must hold
            // after set_size.
            expect.resize(size, 0);
            // Prefilled with 0xAB rather than 0, so bytes the read leaves unwritten cannot pass as
            // regrown zeros.
            got.assign(size, 0xAB);
            if (size && store.read(f, got.data(), 0, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size)) != size)
                failed("a read of the resized file failed");
            if (got != expect)
                failed("the resized file holds wrong bytes");
        }
        store.close_file(f);
    });
    threads.emplace_back([&] {
        // Opens and closes a name the readers use, so records come and go under them.
        for (int i = 0; i < 200 && !bad; ++i) {
            // Reuses a reader's name and remote, so records the readers hold are opened and closed
            // under them.
            auto f = store.open_file(&sources[0], u"/src0", sources[0].data.size());
            store.close_file(f);
        }
    });
    // Threads run in this order: 4 readers, 4 writers, checker, uploader, resizer, opener. This
    // loop joins the first eight. The resizer and opener end on their own counts, and only after
    // that is stop raised for the checker and uploader, which loop on it.
    for (std::size_t i = 0; i < threads.size() - 4; ++i)
        threads[i].join();
    threads[threads.size() - 2].join();
    threads.back().join();
    // Set only after every writer has finished, so the checker keeps watching through the last
    // write.
    stop = true;
    threads[threads.size() - 4].join();
    threads[threads.size() - 3].join();
    EXPECT_FALSE(bad);

    std::vector<std::uint8_t> buf(2 * B);
    for (int w = 0; w < 4; ++w) {
        ASSERT_EQ(store.read(written, buf.data(), std::uint64_t(2 * w) * B, 2 * B, 2 * B), 2 * B);
        // Each writer's last write (i = 60) leaves w*60+60 in both of its blocks, e.g. 120 for
        // writer 1.
        EXPECT_EQ(std::count(buf.begin(), buf.end(), static_cast<std::uint8_t>(w * 60 + 60)), 2 * B);
    }
    EXPECT_GT(store.block_count(), 6u) << "the dirty file forced growth";
}

}  // namespace
