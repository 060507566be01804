// The read-ahead engine on its own, with a fetcher that plays a server read: one stream per
// sequentially read file, refusals for reads elsewhere, worker limits, idle sweeps, session
// shortages and stops.
#include "service/cache/sync_io.hpp"

#include "platform/tick.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace filesys {
namespace {

using namespace std::chrono_literals;
using answer = sequential_detector::answer;

constexpr uint32_t block = 65536;

// Equal without printing the bytes.
::testing::AssertionResult same(const std::optional<std::string>& got, const std::string& want)
{
    if (!got)
        return ::testing::AssertionFailure() << "refused or failed";
    if (*got != want)
        return ::testing::AssertionFailure() << "other bytes";
    return ::testing::AssertionSuccess();
}

std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
    return s;
}

// ---- detector ---------------------------------------------------------------------------------

struct detector_case {
    const char* name;
    sequential_detector::record before;
    uint64_t offset;
    uint64_t position;
    uint32_t now;
    answer expected;
    bool established_after;
};

TEST(SequentialDetector, AnswersByHistoryAndTime)
{
    const sequential_detector d(3000);
    using rec = sequential_detector::record;
    const detector_case cases[] = {
        {"first read starts", rec{}, 500, 0, 10, answer::start, true},
        {"a read where the last one ended starts", rec{0, 5, 800, false}, 800, 0, 10, answer::start, true},
        {"a read elsewhere before a stream is recorded", rec{0, 5, 800, false}, 900, 0, 10, answer::recorded, false},
        {"continuing the stream", rec{100, 0, sequential_detector::none, true}, 4096, 4096, 200, answer::in_stream, true},
        {"continuing a read elsewhere restarts", rec{100, 150, 9000, true}, 9000, 4096, 200, answer::start, true},
        {"same offset but no read elsewhere since", rec{150, 100, 9000, true}, 9000, 4096, 200, answer::recorded, true},
        {"elsewhere within the threshold", rec{100, 0, sequential_detector::none, true}, 70000, 4096, 3100, answer::recorded, true},
        {"elsewhere after the threshold gives up", rec{100, 0, sequential_detector::none, true}, 70000, 4096, 3101, answer::give_up, true},
        // Ticks wrap: 0xFFFFFF00 is 0x110 ms before 0x10.
        {"out-of-stream later across the wrap", rec{0xFFFFFF00u, 0x10, 9000, true}, 9000, 0, 0x20, answer::start, true},
        {"in-stream later across the wrap", rec{0x10, 0xFFFFFF00u, 9000, true}, 9000, 0, 0x20, answer::recorded, true},
        {"give-up measured across the wrap", rec{0xFFFFF000u, 0, sequential_detector::none, true}, 1, 0, 0x1000, answer::give_up, true},
        // Behind the stream: a read that arrived after the reads beside it.
        {"a late read continuing a read elsewhere does not restart", rec{100, 150, 4096, true}, 4096, 65536, 200, answer::recorded, true},
        {"a late read after the threshold gives up", rec{100, 150, 4096, true}, 4096, 65536, 3101, answer::give_up, true},
        {"far behind the stream: the reader moved back", rec{100, 150, 0, true}, 0, 64u << 20, 200, answer::start, true},
    };
    for (const auto& c : cases) {
        rec r = c.before;
        EXPECT_EQ(d.classify(r, c.offset, 4096, c.position, true, c.now), c.expected) << c.name;
        EXPECT_EQ(r.established, c.established_after) << c.name;
    }
}

TEST(SequentialDetector, RecordsWhereAReadElsewhereEnds)
{
    const sequential_detector d(3000);
    sequential_detector::record r{100, 0, sequential_detector::none, true};
    EXPECT_EQ(d.classify(r, 70000, 4096, 0, true, 200), answer::recorded);
    EXPECT_EQ(r.expected, 74096u);
    EXPECT_EQ(r.last_out_of_stream, 200u);
    EXPECT_EQ(d.classify(r, 74096, 4096, 0, true, 201), answer::start);
    EXPECT_EQ(r.last_in_stream, 201u);
}

// ---- engine -----------------------------------------------------------------------------------

// A server file read in pieces of `chunk` bytes; each fetch can be held at a gate before its
// first piece and can break off after some bytes.
class engine_test : public ::testing::Test {
protected:
    void SetUp() override { make_engine(true); }
    void TearDown() override
    {
        open_gate();
        engine_.reset();
    }

    void make_engine(bool with_timer)
    {
        engine_.reset();
        engine_ = std::make_unique<sync_io>(give_up_ms_, ahead_wait_ms_, buffer_bytes_, reader_wait_ms_);
        engine_->set_callbacks(
            [this, engine = engine_.get()](file_state*, uint64_t offset, uint64_t length) {
                fetch(*engine, offset, length);
            },
            [](file_state*, sync_io::reader_request& q, const char* data, uint64_t position, uint32_t length) {
                std::memcpy(q.buffer + (position - q.start), data, length);
                return length;
            });
        engine_->start(with_timer);
    }

    // The engine is the fetch's own: the fixture lets go of it while a fetch may still run.
    void fetch(sync_io& engine, uint64_t offset, uint64_t length)
    {
        const int n = ++fetches_;
        {
            std::unique_lock g(gate_lock_);
            ++at_gate_;
            gate_cv_.notify_all();
            gate_cv_.wait(g, [&] { return !gate_closed_; });
        }
        // As a server far away: its round trips before the first byte, then a line of a given rate.
        std::this_thread::sleep_for(first_byte_delay_);
        uint64_t sent = 0;
        while (sent < length) {
            if (n == 1 && break_first_after_ != 0 && sent >= break_first_after_)
                break;
            if (n == 1 && hold_first_at_ != 0 && sent == hold_first_at_) {
                std::unique_lock g(gate_lock_);
                at_hold_ = true;
                gate_cv_.notify_all();
                gate_cv_.wait(g, [&] { return !hold_closed_; });
            }
            auto piece = static_cast<uint32_t>(std::min<uint64_t>(chunk_, length - sent));
            if (paced_) {
                // As a layer that gives its session back while the readers catch up.
                const uint64_t room = engine.room();
                if (room == 0) {
                    in_room_wait_ = true;
                    const bool go_on = engine.wait_for_room();
                    in_room_wait_ = false;
                    if (!go_on)
                        break;
                    continue;
                }
                piece = static_cast<uint32_t>(std::min<uint64_t>(piece, room));
            }
            if (engine.receive(data_.data() + offset + sent, piece) != static_cast<int>(piece)) {
                refused_in_room_ = paced_;
                break;
            }
            sent += piece;
            if (piece_gap_.count() > 0)
                std::this_thread::sleep_for(piece_gap_);
        }
        engine.receive(nullptr, 0);
        ++fetches_ended_;
    }

    // The bytes of a read through the stream, or nothing when the engine refused or failed it.
    std::optional<std::string> read(const sync_io::stream& s, uint64_t offset, uint32_t length)
    {
        std::string out(length, '\0');
        auto q = std::make_shared<sync_io::reader_request>(offset, length, out.data());
        if (!engine_->request(s, offset, length, ~0ull, q))
            return std::nullopt;
        if (!engine_->wait(*s, *q))
            return std::nullopt;
        return out;
    }
    std::string expect(uint64_t offset, uint32_t length) const { return data_.substr(offset, length); }

    sync_io::stream new_stream()
    {
        auto s = engine_->acquire(nullptr);
        engine_->init(*s, 0, data_.size());
        return s;
    }
    void close_gate()
    {
        std::lock_guard g(gate_lock_);
        gate_closed_ = true;
    }
    void open_gate()
    {
        std::lock_guard g(gate_lock_);
        gate_closed_ = false;
        hold_closed_ = false;
        gate_cv_.notify_all();
    }
    bool wait_at_hold()
    {
        std::unique_lock g(gate_lock_);
        return gate_cv_.wait_for(g, 5s, [&] { return at_hold_; });
    }
    bool wait_at_gate(int n)
    {
        std::unique_lock g(gate_lock_);
        return gate_cv_.wait_for(g, 5s, [&] { return at_gate_ >= n; });
    }
    template <class F> static bool eventually(F f)
    {
        for (int i = 0; i < 500; ++i) {
            if (f())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return f();
    }

    uint32_t give_up_ms_ = 3000;
    uint32_t ahead_wait_ms_ = 50;
    uint32_t reader_wait_ms_ = 60000;
    // Small, so that a fetch soon waits for its readers as it would in a file larger than the buffer.
    std::size_t buffer_bytes_ = 2 * block;
    std::string data_ = pattern(100 * block + 1234);
    uint32_t chunk_ = 16384;
    uint64_t break_first_after_ = 0;
    uint64_t hold_first_at_ = 0; // the first fetch stops there until the gate opens
    bool paced_ = false;         // fetches send no more than the engine's room
    std::chrono::milliseconds first_byte_delay_{0};
    std::chrono::microseconds piece_gap_{0}; // after each piece
    std::atomic<bool> in_room_wait_{false};
    std::atomic<bool> refused_in_room_{false};
    bool hold_closed_ = false;
    bool at_hold_ = false;
    std::atomic<int> fetches_{0};
    std::atomic<int> fetches_ended_{0};
    std::mutex gate_lock_;
    std::condition_variable gate_cv_;
    bool gate_closed_ = false;
    int at_gate_ = 0;
    std::unique_ptr<sync_io> engine_;
};

TEST_F(engine_test, ASequentialScanIsOneServerRead)
{
    auto s = new_stream();
    for (uint64_t off = 0; off < data_.size(); off += block) {
        const auto len = static_cast<uint32_t>(std::min<uint64_t>(block, data_.size() - off));
        ASSERT_TRUE(same(read(s, off, len), expect(off, len))) << "block at " << off;
    }
    EXPECT_EQ(fetches_.load(), 1);
    EXPECT_TRUE(eventually([&] { return fetches_ended_ == 1; })) << "the read ended at the end of the file";
    engine_->stop(*s);
    engine_->release(s);
}

TEST_F(engine_test, PiecesLargerAndSmallerThanRequestsLandInTheRightReaders)
{
    for (uint32_t chunk : {1000u, 100000u}) {
        chunk_ = chunk;
        auto s = new_stream();
        for (uint64_t off = 3 * block; off < 9 * block; off += 5000) {
            ASSERT_TRUE(same(read(s, off, 5000), expect(off, 5000))) << "chunk " << chunk << " at " << off;
        }
        engine_->stop(*s);
        engine_->release(s);
    }
    EXPECT_EQ(fetches_.load(), 2);
}

TEST_F(engine_test, AReadElsewhereIsRefusedAndTheReadAfterItRestartsTheStream)
{
    auto s = new_stream();
    ASSERT_TRUE(same(read(s, 0, block), expect(0, block)));
    std::this_thread::sleep_for(5ms); // the detector follows a move only on a later tick
    EXPECT_FALSE(read(s, 80 * block, block)) << "a read elsewhere goes to the server directly";
    EXPECT_EQ(fetches_.load(), 1);
    ASSERT_TRUE(same(read(s, 81 * block, block), expect(81 * block, block))) << "the reader moved: follow it";
    EXPECT_EQ(fetches_.load(), 2);
    EXPECT_TRUE(eventually([&] { return fetches_ended_ == 1; })) << "the first fetch was stopped";
    ASSERT_TRUE(same(read(s, 82 * block, block), expect(82 * block, block)));
    EXPECT_EQ(fetches_.load(), 2);
    engine_->stop(*s);
    engine_->release(s);
}

TEST_F(engine_test, LateReadsBehindTheStreamGoDirectlyAndLeaveItWhereTheReaderIs)
{
    auto s = new_stream();
    for (uint64_t i = 0; i < 10; ++i)
        ASSERT_TRUE(same(read(s, i * block, block), expect(i * block, block))) << "block " << i;
    std::this_thread::sleep_for(5ms); // a move would be followed on this later tick
    // Two reads that lost the race against the reads after them: the stream is past them.
    EXPECT_FALSE(read(s, 5 * block, block)) << "a late read goes to the server directly";
    EXPECT_FALSE(read(s, 6 * block, block)) << "and so does the one after it";
    EXPECT_EQ(s->position, 10u * block) << "the stream stays where the reader is";
    for (uint64_t i = 10; i < 20; ++i)
        ASSERT_TRUE(same(read(s, i * block, block), expect(i * block, block))) << "block " << i;
    EXPECT_EQ(s->position, 20u * block);
    EXPECT_EQ(fetches_.load(), 1) << "the late reads started no server read";
    engine_->stop(*s);
    engine_->release(s);
}

TEST_F(engine_test, AReadJustAheadWaitsForTheReadsBeforeIt)
{
    ahead_wait_ms_ = 5000; // long enough for a loaded machine
    make_engine(true);
    auto s = new_stream();
    ASSERT_TRUE(same(read(s, 0, block), expect(0, block)));
    // The later read arrives first; the earlier one follows a moment after.
    auto later = std::async(std::launch::async, [&] { return read(s, 2 * block, block); });
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(same(read(s, block, block), expect(block, block)));
    ASSERT_TRUE(same(later.get(), expect(2 * block, block)));
    EXPECT_EQ(fetches_.load(), 1) << "no restart for reads that arrive out of order";
    engine_->stop(*s);
    engine_->release(s);
}

// The kernel sends a sequential reader's read-ahead side by side: on a slow line reads come
// megabytes ahead of what the server has sent. Those the stream brings sooner than new server reads
// could (each costs the server's time to a first byte) wait for it, however long beyond the
// short wait for reads out of order: the server sends the file once, in one read.
TEST_F(engine_test, AReadAheadThatTheStreamReachesSoonerThanANewServerReadWaitsForIt)
{
    data_ = pattern(64 * block);
    buffer_bytes_ = data_.size();
    chunk_ = 16384;
    first_byte_delay_ = 100ms;   // a new server read costs 100 ms before its first byte
    piece_gap_ = 4000us;         // then about 4 MB/s: 16 blocks ahead come in about a quarter second
    make_engine(true);
    auto s = new_stream();
    // A reader that keeps up with the line, long enough for its rate to be known.
    for (uint64_t i = 0; i < 8; ++i)
        ASSERT_TRUE(same(read(s, i * block, block), expect(i * block, block))) << "block " << i;
    ASSERT_GT(s->bytes_per_ms.load(), 0u) << "the rate is measured";
    EXPECT_GE(engine_->transfer_start_ms(), 100u) << "the time to a first byte is measured";
    // Reads arriving out of order, the furthest first, 16 blocks ahead of the reader.
    auto ahead = std::async(std::launch::async, [&] { return read(s, 24 * block, block); });
    auto nearer = std::async(std::launch::async, [&] { return read(s, 16 * block, block); });
    ASSERT_TRUE(same(ahead.get(), expect(24 * block, block))) << "the read ahead went to the server alone";
    ASSERT_TRUE(same(nearer.get(), expect(16 * block, block))) << "the nearer read went to the server alone";
    for (uint64_t i = 8; i < 64; ++i) {
        if (i == 16 || i == 24)
            continue;
        ASSERT_TRUE(same(read(s, i * block, block), expect(i * block, block))) << "block " << i;
    }
    EXPECT_EQ(fetches_.load(), 1) << "the stream was started again";
    engine_->stop(*s);
    engine_->release(s);
}

// A stream in its first moments has no rate yet, while the server's time to a first byte is known
// from an earlier read: a read ahead waits as long as a new server read would take, not the short
// wait for reads out of order, so that a busy machine's first reads do not start the file over.
TEST_F(engine_test, AReadAheadOfAStreamWithoutARateYetWaitsAsLongAsANewServerRead)
{
    data_ = pattern(64 * block);
    buffer_bytes_ = data_.size();
    chunk_ = 16384;
    first_byte_delay_ = 100ms;
    piece_gap_ = 4000us;  // about 4 MB/s: eight blocks ahead come some 130 ms after the first byte
    make_engine(true);
    {
        auto first = new_stream();
        ASSERT_TRUE(same(read(first, 0, block), expect(0, block)));
        engine_->stop(*first);
        engine_->release(first);
    }
    ASSERT_GE(engine_->transfer_start_ms(), 100u) << "the time to a first byte is measured";
    auto s = new_stream();
    ASSERT_TRUE(same(read(s, 0, block), expect(0, block)));
    ASSERT_EQ(s->bytes_per_ms.load(), 0u) << "the new stream has no rate yet";
    EXPECT_TRUE(same(read(s, 8 * block, block), expect(8 * block, block))) << "the read ahead went to the server alone";
    for (uint64_t i = 1; i < 16; ++i) {
        if (i == 8)
            continue;
        ASSERT_TRUE(same(read(s, i * block, block), expect(i * block, block))) << "block " << i;
    }
    EXPECT_EQ(fetches_.load(), 2) << "one fetch per stream";
    engine_->stop(*s);
    engine_->release(s);
}

// A read ahead that the stream did not bring in time is read directly by its reader and never comes
// to the stream again: the stream moves over its range once the reads before it came, instead of
// holding its bytes until the buffer is full and starting over behind the reader.
TEST_F(engine_test, TheStreamMovesOverAReadAheadThatWentDirectly)
{
    auto s = new_stream();
    ASSERT_TRUE(same(read(s, 0, block), expect(0, block)));
    ASSERT_TRUE(eventually([&] { return s->fetched.load() >= 3 * block; })) << "the fetch fills its buffer";
    EXPECT_FALSE(read(s, 3 * block, block)) << "beyond the buffer: read directly";
    for (uint64_t i = 1; i < 3; ++i)
        ASSERT_TRUE(same(read(s, i * block, block), expect(i * block, block))) << "block " << i;
    // A read ahead of the fetch waits for it only a little, and on a busy machine the fetch may not
    // be there by then: the reads after it come once it went by.
    ASSERT_TRUE(eventually([&] { return s->fetched.load() >= 4 * block; })) << "the fetch goes past block 3";
    for (uint64_t i = 4; i < 20; ++i)
        ASSERT_TRUE(same(read(s, i * block, block), expect(i * block, block))) << "block " << i;
    EXPECT_EQ(s->position, 20u * block) << "the stream stands where the reader is";
    EXPECT_EQ(fetches_.load(), 1) << "the stream was started again";
    engine_->stop(*s);
    engine_->release(s);
}

// The read after a range read directly may come when the fetch went by that range but has not
// brought all of the read yet: it continues the stream, rather than count as a read ahead of the
// stream that waits a little for the fetch and then goes directly too.
TEST_F(engine_test, AReadAfterARangeReadDirectlyContinuesTheStreamOnceTheFetchWentByIt)
{
    piece_gap_ = 2000us;                  // block 3 comes some milliseconds after the reads before it
    hold_first_at_ = 4 * block + 49152;   // then the fetch stops within block 4
    hold_closed_ = true;
    auto s = new_stream();
    ASSERT_TRUE(same(read(s, 0, block), expect(0, block)));
    ASSERT_TRUE(eventually([&] { return s->fetched.load() >= 3 * block; })) << "the fetch fills its buffer";
    EXPECT_FALSE(read(s, 3 * block, block)) << "beyond the buffer: read directly";
    ASSERT_TRUE(same(read(s, block, 2 * block), expect(block, 2 * block)));
    ASSERT_TRUE(wait_at_hold()) << "the fetch went past block 3";
    auto fourth = std::async(std::launch::async, [&] { return read(s, 4 * block, block); });
    const auto queued = [&] {
        std::lock_guard g(s->request_lock);
        return !s->requests.empty();
    };
    ASSERT_TRUE(eventually([&] { return queued() || fourth.wait_for(0s) == std::future_status::ready; }));
    open_gate();
    ASSERT_TRUE(same(fourth.get(), expect(4 * block, block))) << "block 4 waits for the stream";
    for (uint64_t i = 5; i < 8; ++i)
        ASSERT_TRUE(same(read(s, i * block, block), expect(i * block, block))) << "block " << i;
    EXPECT_EQ(s->position, 8u * block);
    EXPECT_EQ(fetches_.load(), 1) << "the stream was started again";
    engine_->stop(*s);
    engine_->release(s);
}

// A file's first read away from its start may be one of many all over the file: its stream fetches a
// bounded span, not the file to its end. Reads that continue the span are served from it and
// then by a stream that goes on to the end; a read elsewhere after the span goes directly.
TEST_F(engine_test, AFirstReadAwayFromTheStartFetchesABoundedSpan)
{
    buffer_bytes_ = 64 * block;
    make_engine(true);
    const uint64_t span_end = 41 * block + sync_io::first_span_bytes;
    {
        auto s = new_stream();
        ASSERT_TRUE(same(read(s, 40 * block, block), expect(40 * block, block)));
        ASSERT_TRUE(eventually([&] { return fetches_ended_ == 1; })) << "the span's fetch ended by itself";
        EXPECT_EQ(s->fetched.load(), span_end);
        for (uint64_t at = 41 * block; at < span_end; at += block)
            ASSERT_TRUE(same(read(s, at, block), expect(at, block))) << "at " << at;
        EXPECT_EQ(fetches_.load(), 1) << "the span served the reads that continue it";
        for (uint64_t at = span_end; at < span_end + 8 * block; at += block)
            ASSERT_TRUE(same(read(s, at, block), expect(at, block))) << "at " << at;
        EXPECT_EQ(fetches_.load(), 2) << "the reader went on: one stream on from the span";
        engine_->stop(*s);
        engine_->release(s);
    }
    auto s = new_stream();
    ASSERT_TRUE(same(read(s, 40 * block, block), expect(40 * block, block)));
    ASSERT_TRUE(eventually([&] { return fetches_ended_ == 3; }));
    EXPECT_FALSE(read(s, 10 * block, block)) << "a read elsewhere after the span goes directly";
    EXPECT_FALSE(read(s, 80 * block, block)) << "and so does the next";
    EXPECT_EQ(fetches_.load(), 3);
    engine_->stop(*s);
    engine_->release(s);
}

TEST_F(engine_test, BytesTheFetchTookAheadServeReadsWhileTheServerStalls)
{
    hold_first_at_ = 20 * block;
    hold_closed_ = true;
    buffer_bytes_ = 32 * block;
    make_engine(true);
    auto s = new_stream();
    ASSERT_TRUE(same(read(s, 0, block), expect(0, block)));
    ASSERT_TRUE(wait_at_hold()) << "the fetch reads on while nobody asks";
    auto early = std::async(std::launch::async, [&] {
        for (uint64_t i = 1; i < 20; ++i)
            if (!same(read(s, i * block, block), expect(i * block, block)))
                return false;
        return true;
    });
    ASSERT_EQ(early.wait_for(5s), std::future_status::ready) << "buffered reads waited for the server";
    EXPECT_TRUE(early.get());
    auto late = std::async(std::launch::async, [&] { return read(s, 20 * block, block); });
    EXPECT_NE(late.wait_for(50ms), std::future_status::ready) << "bytes the server has not sent yet";
    open_gate();
    EXPECT_TRUE(same(late.get(), expect(20 * block, block)));
    EXPECT_EQ(fetches_.load(), 1);
    engine_->stop(*s);
    engine_->release(s);
}

TEST_F(engine_test, AReadArrivingBeforeItsTurnIsServedFromTheBufferAndTheStreamMovesOverIt)
{
    ahead_wait_ms_ = 5000; // a read that waited for its turn would show as seconds
    data_ = pattern(120 * block);
    buffer_bytes_ = data_.size();
    make_engine(true);
    // Just ahead, and more than 4 MiB ahead (a read that lags behind the side-by-side reads after it).
    for (uint64_t first_ahead : {5u, 100u}) {
        const int fetches_before = fetches_.load();
        const int ended_before = fetches_ended_.load();
        auto s = new_stream();
        ASSERT_TRUE(same(read(s, 0, block), expect(0, block)));
        ASSERT_TRUE(eventually([&] { return fetches_ended_ == ended_before + 1; })) << "the whole file is buffered";
        auto ahead = std::async(std::launch::async, [&] { return read(s, first_ahead * block, 2 * block); });
        ASSERT_EQ(ahead.wait_for(2s), std::future_status::ready) << first_ahead << ": it waited for the reads before it";
        EXPECT_TRUE(same(ahead.get(), expect(first_ahead * block, 2 * block))) << first_ahead;
        // The reads before it, then the two after it, which continue the stream once the reads
        // before reached the range read ahead.
        for (uint64_t i = 1; i < first_ahead + 4; ++i) {
            if (i == first_ahead || i == first_ahead + 1)
                continue;
            ASSERT_TRUE(same(read(s, i * block, block), expect(i * block, block))) << first_ahead << ": block " << i;
        }
        EXPECT_EQ(fetches_.load(), fetches_before + 1) << first_ahead << ": no restart";
        engine_->stop(*s);
        engine_->release(s);
    }
}

TEST_F(engine_test, AStreamThatStartsAgainElsewhereForgetsWhatItBuffered)
{
    // Elsewhere: farther than a read arriving early may be ahead of its stream.
    data_ = pattern(200 * block);
    buffer_bytes_ = data_.size();
    make_engine(true);
    auto s = new_stream();
    ASSERT_TRUE(same(read(s, 0, block), expect(0, block)));
    ASSERT_TRUE(eventually([&] { return fetches_ended_ == 1; })) << "the whole file is buffered";
    // The server's bytes change; only a new server read may deliver them.
    for (std::size_t i = 182 * block; i < 183 * block; ++i)
        data_[i] = static_cast<char>(~data_[i]);
    std::this_thread::sleep_for(5ms); // the detector follows a move only on a later tick
    EXPECT_FALSE(read(s, 180 * block, block)) << "a read elsewhere goes to the server directly";
    ASSERT_TRUE(same(read(s, 181 * block, block), expect(181 * block, block))) << "the reader moved: follow it";
    EXPECT_TRUE(same(read(s, 182 * block, block), expect(182 * block, block))) << "bytes of the old stream";
    EXPECT_EQ(fetches_.load(), 2);
    engine_->stop(*s);
    engine_->release(s);
}

TEST_F(engine_test, AFullBufferIsToppedUpOnlyOnceAQuarterOfItIsFree)
{
    buffer_bytes_ = 8 * block;
    make_engine(true);
    auto s = new_stream();
    const auto buffered_end = [&] {
        std::lock_guard g(s->request_lock);
        return s->buffered_start + s->buffered.size();
    };
    // The first read is handed to the fetch before it buffers anything: the buffer then starts
    // right after it.
    close_gate();
    auto first = std::async(std::launch::async, [&] { return read(s, 0, block); });
    ASSERT_TRUE(wait_at_gate(1));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(s->request_lock);
        return !s->requests.empty();
    }));
    open_gate();
    ASSERT_TRUE(same(first.get(), expect(0, block)));
    ASSERT_TRUE(eventually([&] { return buffered_end() == 9u * block; })) << "the fetch fills its buffer";
    ASSERT_TRUE(same(read(s, block, block), expect(block, block)));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(buffered_end(), 9u * block) << "an eighth free: the fetch goes on waiting";
    ASSERT_TRUE(same(read(s, 2 * block, block), expect(2 * block, block)));
    EXPECT_TRUE(eventually([&] { return buffered_end() == 11u * block; })) << "a quarter free wakes the fetch";
    for (uint64_t i = 3; i < 30; ++i)
        ASSERT_TRUE(same(read(s, i * block, block), expect(i * block, block))) << "block " << i;
    EXPECT_EQ(fetches_.load(), 1);
    engine_->stop(*s);
    engine_->release(s);
}

TEST_F(engine_test, AFileLargerThanTheBufferFlowsThroughItInOneServerRead)
{
    data_ = pattern(3 * sync_io::default_buffer_bytes + 12345);
    chunk_ = 1u << 20;
    buffer_bytes_ = sync_io::default_buffer_bytes;
    make_engine(true);
    auto s = new_stream();
    constexpr uint32_t piece = 1u << 20;
    for (uint64_t off = 0; off < data_.size(); off += piece) {
        const auto len = static_cast<uint32_t>(std::min<uint64_t>(piece, data_.size() - off));
        ASSERT_TRUE(same(read(s, off, len), expect(off, len))) << "at " << off;
    }
    EXPECT_EQ(fetches_.load(), 1);
    engine_->stop(*s);
    engine_->release(s);
}

TEST_F(engine_test, WithEveryWorkerBusyFurtherFilesAreRefused)
{
    std::vector<sync_io::stream> streams;
    for (std::size_t i = 0; i < worker_pool::max_threads; ++i) {
        streams.push_back(new_stream());
        ASSERT_TRUE(same(read(streams.back(), 0, block), expect(0, block))) << "stream " << i;
    }
    EXPECT_EQ(engine_->worker_threads(), worker_pool::max_threads);
    auto extra = new_stream();
    EXPECT_FALSE(read(extra, 0, block)) << "no worker left: read directly";
    // A stopped stream frees its worker for the next file.
    engine_->stop(*streams.front());
    // Its worker goes back to the pool just after the stop returns.
    ASSERT_TRUE(eventually([&] { return same(read(extra, block, block), expect(block, block)); }));
    for (auto& s : streams) {
        engine_->stop(*s);
        engine_->release(s);
    }
    engine_->stop(*extra);
    engine_->release(extra);
}

TEST_F(engine_test, AFetchThatBreaksOffDoesNotHangTheNextRead)
{
    break_first_after_ = 3 * block;
    auto s = new_stream();
    for (uint64_t i = 0; i < 3; ++i)
        ASSERT_TRUE(same(read(s, i * block, block), expect(i * block, block)));
    // The fourth block never comes from the first fetch: the read must end, and the engine then
    // starts again at that offset.
    auto fourth = std::async(std::launch::async, [&] { return read(s, 3 * block, block); });
    ASSERT_EQ(fourth.wait_for(5s), std::future_status::ready) << "the reader hangs";
    // Queued before the first fetch ended, it fails with it, and its reader reads it directly;
    // after that, it starts the stream again itself.
    if (auto got = fourth.get()) {
        EXPECT_TRUE(same(got, expect(3 * block, block)));
    }
    ASSERT_TRUE(same(read(s, 4 * block, block), expect(4 * block, block))) << "the stream goes on after it";
    EXPECT_EQ(fetches_.load(), 2);
    engine_->stop(*s);
    engine_->release(s);
}

TEST_F(engine_test, AReaderOfAStalledStreamGivesUpAndTheStreamLeavesItsBufferAlone)
{
    reader_wait_ms_ = 100;
    hold_first_at_ = block;
    hold_closed_ = true;
    make_engine(true);
    auto s = new_stream();
    ASSERT_TRUE(same(read(s, 0, block), expect(0, block)));
    ASSERT_TRUE(wait_at_hold());
    // The server sends nothing more: the reader's wait ends, failed, and its buffer is its own again.
    std::string buffer(block, 'x');
    auto q = std::make_shared<sync_io::reader_request>(block, block, buffer.data());
    ASSERT_TRUE(engine_->request(s, block, block, ~0ull, q));
    auto waited = std::async(std::launch::async, [&] { return engine_->wait(*s, *q); });
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready) << "the reader waits on a stalled stream";
    EXPECT_FALSE(waited.get());
    // Later reads do not queue behind the stalled fetch: they are refused and go directly.
    auto refused = std::make_shared<sync_io::reader_request>(2 * block, block, nullptr);
    EXPECT_FALSE(engine_->request(s, 2 * block, block, ~0ull, refused));
    // When the server moves again, the bytes meant for the abandoned read are dropped, and the
    // stream serves the reads after it (refused until its first bytes arrive).
    open_gate();
    std::optional<std::string> got;
    EXPECT_TRUE(eventually([&] { return (got = read(s, 2 * block, block)).has_value(); }));
    EXPECT_TRUE(same(got, expect(2 * block, block)));
    EXPECT_EQ(buffer, std::string(block, 'x'));
    EXPECT_EQ(fetches_.load(), 1);
    engine_->stop(*s);
    engine_->release(s);
}

TEST_F(engine_test, StoppingAStreamFailsItsWaitingReader)
{
    close_gate();
    auto s = new_stream();
    auto reader = std::async(std::launch::async, [&] { return read(s, 0, block); });
    ASSERT_TRUE(wait_at_gate(1));
    auto stopper = std::async(std::launch::async, [&] { engine_->stop(*s); });
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(reader.get()) << "the reader falls back to a direct read";
    EXPECT_NE(stopper.wait_for(50ms), std::future_status::ready) << "stop waits for the fetch to end";
    open_gate();
    ASSERT_EQ(stopper.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fetches_ended_.load(), 1);
    engine_->release(s);
}

TEST_F(engine_test, AReleasedStreamStartsNoFetchForAReaderThatStillHoldsIt)
{
    auto s = new_stream();
    ASSERT_TRUE(same(read(s, 0, block), expect(0, block)));
    engine_->release(s);
    EXPECT_TRUE(eventually([&] { return fetches_ended_ == 1; })) << "release stops the fetch";
    EXPECT_FALSE(read(s, block, block)) << "read directly";
    EXPECT_FALSE(read(s, 0, block)) << "not even a fresh start";
    EXPECT_EQ(fetches_.load(), 1) << "no fetch that nobody would ever stop";
}

TEST_F(engine_test, ASessionShortageEndsExactlyOneWaitingFetch)
{
    auto a = new_stream();
    auto b = new_stream();
    ASSERT_TRUE(same(read(a, 0, block), expect(0, block)));
    ASSERT_TRUE(same(read(b, 0, block), expect(0, block)));
    EXPECT_TRUE(engine_->on_read_sessions_exhausted());
    ASSERT_TRUE(eventually([&] { return fetches_ended_ == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fetches_ended_.load(), 1) << "one report, one fetch given up";
    // The stream that gave up serves what it had buffered, then starts again; the other one reads on.
    for (uint64_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(same(read(a, i * block, block), expect(i * block, block))) << "block " << i;
        ASSERT_TRUE(same(read(b, i * block, block), expect(i * block, block))) << "block " << i;
    }
    EXPECT_EQ(fetches_.load(), 3);
    for (auto* s : {&a, &b}) {
        engine_->stop(**s);
        engine_->release(*s);
    }
}

// A fetch that sends no more than its room waits for its readers with no session held: a
// session shortage passes it by, and a stop still ends it.
TEST_F(engine_test, AFetchWaitingForRoomOutlivesASessionShortage)
{
    paced_ = true;
    auto s = new_stream();
    ASSERT_TRUE(same(read(s, 0, block), expect(0, block)));
    ASSERT_TRUE(eventually([&] { return in_room_wait_.load(); })) << "the buffer filled";
    EXPECT_TRUE(engine_->on_read_sessions_exhausted());
    for (uint64_t i = 1; i <= 6; ++i)
        ASSERT_TRUE(same(read(s, i * block, block), expect(i * block, block))) << "block " << i;
    EXPECT_EQ(fetches_.load(), 1) << "the shortage ended no fetch";
    EXPECT_EQ(fetches_ended_.load(), 0);
    EXPECT_FALSE(refused_in_room_.load()) << "a piece within the room was refused";
    ASSERT_TRUE(eventually([&] { return in_room_wait_.load(); }));
    engine_->stop(*s);
    EXPECT_EQ(fetches_ended_.load(), 1) << "the stop ended the wait";
    engine_->release(s);
}

TEST_F(engine_test, AFetchThatEndsByItselfTakesAShortageReportBack)
{
    // A two-block file whose readers both asked before its data came: the fetch never waits.
    data_ = pattern(2 * block);
    close_gate();
    auto whole = new_stream();
    auto first = std::async(std::launch::async, [&] { return read(whole, 0, block); });
    ASSERT_TRUE(wait_at_gate(1));
    auto second = std::async(std::launch::async, [&] { return read(whole, block, block); });
    std::this_thread::sleep_for(50ms); // the second request is queued
    EXPECT_TRUE(engine_->on_read_sessions_exhausted());
    open_gate();
    ASSERT_TRUE(same(first.get(), expect(0, block)));
    ASSERT_TRUE(same(second.get(), expect(block, block)));
    ASSERT_TRUE(eventually([&] { return fetches_ended_ == 1; }));
    // The report was answered by the session that came free: a waiting fetch keeps its read.
    data_ = pattern(20 * block);
    auto waiting = new_stream();
    ASSERT_TRUE(same(read(waiting, 0, block), expect(0, block)));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fetches_ended_.load(), 1);
    ASSERT_TRUE(same(read(waiting, block, block), expect(block, block)));
    EXPECT_EQ(fetches_.load(), 2);
    for (auto* s : {&whole, &waiting}) {
        engine_->stop(**s);
        engine_->release(*s);
    }
}

TEST_F(engine_test, AnIdleStreamIsStoppedBySweep)
{
    platform::scoped_fake_tick tick(1000);
    make_engine(false);
    auto s = new_stream();
    ASSERT_TRUE(same(read(s, 0, block), expect(0, block)));
    tick.advance(19999);
    engine_->sweep();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fetches_ended_.load(), 0) << "not idle long enough";
    tick.advance(9999);
    engine_->sweep();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fetches_ended_.load(), 0) << "swept at most every 10 s";
    tick.advance(1);
    engine_->sweep();
    EXPECT_TRUE(eventually([&] { return fetches_ended_ == 1; })) << "stopped within 10 s of going idle";
    // The next read continues where the stream was and starts a new server read there.
    ASSERT_TRUE(same(read(s, block, block), expect(block, block)));
    EXPECT_EQ(fetches_.load(), 2);
    engine_->stop(*s);
    engine_->release(s);
    engine_.reset();
}

TEST_F(engine_test, IdleWorkersEndAfterFiveSeconds)
{
    platform::scoped_fake_tick tick(1000);
    make_engine(false);
    auto s = new_stream();
    ASSERT_TRUE(same(read(s, 0, block), expect(0, block)));
    engine_->stop(*s);
    engine_->release(s);
    ASSERT_EQ(engine_->worker_threads(), 1u);
    std::this_thread::sleep_for(50ms); // the thread goes back to the idle list
    tick.advance(4999);
    engine_->sweep();
    EXPECT_EQ(engine_->worker_threads(), 1u);
    tick.advance(2500);
    engine_->sweep();
    EXPECT_EQ(engine_->worker_threads(), 0u);
    engine_.reset();
}

TEST(ByteRanges, IntersectGivesTheSharedBytesOnly)
{
    const uint64_t top = ~0ull;
    struct row {
        byte_range a, b;
        std::optional<byte_range> want;
    };
    const row rows[] = {
        {{0, 10}, {5, 20}, byte_range{5, 10}},
        {{5, 20}, {0, 10}, byte_range{5, 10}},
        {{0, 100}, {40, 60}, byte_range{40, 60}},   // one inside the other
        {{40, 60}, {40, 60}, byte_range{40, 60}},
        {{0, 10}, {10, 20}, std::nullopt},          // touching ranges share nothing
        {{10, 20}, {0, 10}, std::nullopt},
        {{0, 10}, {30, 40}, std::nullopt},
        {{5, 5}, {0, 10}, std::nullopt},            // an empty range
        {{top - 10, top}, {top - 4, top}, byte_range{top - 4, top}},
        {{0, top}, {1ull << 40, (1ull << 40) + 7}, byte_range{1ull << 40, (1ull << 40) + 7}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.a.begin) + "-" + std::to_string(r.a.end) + " with " + std::to_string(r.b.begin) +
                     "-" + std::to_string(r.b.end));
        EXPECT_EQ(intersect(r.a, r.b), r.want);
    }
}

TEST_F(engine_test, ThePoolsThreadLimitRefusesFurtherFilesAndItsIdleTimeOutEndsThreads)
{
    platform::scoped_fake_tick tick(1000);
    make_engine(false);
    EXPECT_EQ(engine_->pool_limits(), (worker_pool::limits_t{worker_pool::max_threads, 5000}));
    engine_->set_pool_limits({worker_pool::max_threads + 10, 5000});
    EXPECT_EQ(engine_->pool_limits().threads, worker_pool::max_threads) << "no more threads than records";
    engine_->set_pool_limits({2, 1000});
    EXPECT_EQ(engine_->pool_limits(), (worker_pool::limits_t{2, 1000}));

    std::vector<sync_io::stream> streams{new_stream(), new_stream()};
    for (auto& s : streams)
        ASSERT_TRUE(same(read(s, 0, block), expect(0, block)));
    auto third = new_stream();
    EXPECT_FALSE(read(third, 0, block)) << "two threads at most: read directly";
    EXPECT_EQ(engine_->worker_threads(), 2u);

    for (auto& s : streams) {
        engine_->stop(*s);
        engine_->release(s);
    }
    ASSERT_TRUE(eventually([&] { return engine_->worker_threads() == 2u; }));
    std::this_thread::sleep_for(50ms); // the threads go back to the idle list
    tick.advance(999);
    engine_->sweep();
    EXPECT_EQ(engine_->worker_threads(), 2u) << "idle for less than the time-out";
    tick.advance(500); // the pool sweeps at most every half time-out
    engine_->sweep();
    EXPECT_EQ(engine_->worker_threads(), 0u) << "idle threads end after the pool's own time-out";
    engine_->release(third);
    engine_.reset();
}

TEST_F(engine_test, TheIdleTimeOutSetDecidesWhenTheSweepStopsAStream)
{
    platform::scoped_fake_tick tick(1000);
    make_engine(false);
    EXPECT_EQ(engine_->idle_timeout(), sync_io::idle_timeout_ms);
    engine_->set_idle_timeout(4000);
    EXPECT_EQ(engine_->idle_timeout(), 4000u);
    auto s = new_stream();
    ASSERT_TRUE(same(read(s, 0, block), expect(0, block)));
    tick.advance(3999);
    engine_->sweep();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fetches_ended_.load(), 0) << "not idle long enough";
    tick.advance(2000); // the sweep looks at most every half time-out
    engine_->sweep();
    EXPECT_TRUE(eventually([&] { return fetches_ended_ == 1; })) << "stopped once idle for the time-out set";
    engine_->stop(*s);
    engine_->release(s);
    engine_.reset();
}

} // namespace
} // namespace filesys
