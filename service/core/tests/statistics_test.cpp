/*
 * Tests the activity statistics: statistics_impl records transfer operations per client
 * subscription and per drive, and obtain writes them through activity_block into a reply after a
 * 12-byte head. The fixture's begin and end drive on_transfer_begin and on_transfer_end on the
 * test connections x and y. parse reads the reply back as a client would: from each drive's header
 * it follows the offsets to long entries (which carry an offset and a size), then to short
 * entries, then to their zero-terminated texts. The tests cover exact byte layouts, mask
 * filtering, one-time reporting of ended records, per-client subscriptions, 48-bit truncation,
 * bounded lists, splitting across replies and concurrent use.
 */
#include "service/core/statistics_block.hpp"
#include "service/core/statistics_impl.hpp"

#include "platform/bytes.hpp"
#include "service/remote/tests/test_connection.hpp"
#include "service/remote/thread_cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using statistics_ns::statistics_impl;

// Every offset in the block counts from the start of the reply, head included.
constexpr std::size_t head = 12;  // the reply's head before the block

// The tests expect the low bit of flags to mark a running operation: op_read | 1 while it runs,
// op_read once it has ended.
struct entry {
    std::uint32_t flags = 0;
    std::uint64_t offset = 0, size = 0;
    std::string path;
    bool operator==(const entry&) const = default;
};

struct drive_view {
    std::vector<entry> longs, shorts;
    // True when all four header fields are zero, which is what a drive gives when this client has
    // nothing recorded for it.
    bool zero_header = false;
};

// Reads the block back the way a client does, checking every offset against the reply.
std::vector<drive_view> parse(const std::vector<std::uint8_t>& reply, std::size_t drives, bool extended)
{
    const auto layout = extended ? statistics_ns::extended_layout : statistics_ns::base_layout;
    auto text = [&](std::uint32_t at) {
        EXPECT_LT(at, reply.size());
        std::string s;
        for (std::size_t i = at; i < reply.size() && reply[i]; ++i)
            s.push_back(static_cast<char>(reply[i]));
        return s;
    };
    std::vector<drive_view> out(drives);
    for (std::size_t d = 0; d < drives; ++d) {
        // Drive headers follow the head back to back: base headers take 16 bytes and extended ones
        // 24, so in the byte example the first long entry starts at 12 + 16 = 28, or at 12 + 24 =
        // 36.
        platform::byte_reader r(std::span<const std::uint8_t>(reply).subspan(head + d * layout.header, layout.header));
        std::uint32_t long_at = r.u32();
        // In the extended form a zero word follows each offset.
        if (extended) {
            EXPECT_EQ(r.u32(), 0u);
        }
        std::uint32_t long_count = r.u32();
        std::uint32_t short_at = r.u32();
        if (extended) {
            EXPECT_EQ(r.u32(), 0u);
        }
        std::uint32_t short_count = r.u32();
        EXPECT_TRUE(r.ok());
        out[d].zero_header = long_at == 0 && long_count == 0 && short_at == 0 && short_count == 0;
        auto read = [&](std::uint32_t at, std::uint32_t count, bool is_long, std::vector<entry>& into) {
            // An empty list must also carry offset 0, not a dangling pointer into the reply.
            if (count == 0) {
                EXPECT_EQ(at, 0u);
                return;
            }
            // A base long entry is 4 + 8 + 8 + 4 + 4 pad = 28 bytes and a short one is 12; the
            // extended form pads with 12 bytes instead, giving 36 and 20.
            const std::size_t size = is_long ? layout.long_entry : layout.short_entry;
            platform::byte_reader e(std::span<const std::uint8_t>(reply).subspan(at, count * size));
            for (std::uint32_t i = 0; i < count; ++i) {
                entry x;
                x.flags = e.u32();
                if (is_long) {
                    x.offset = e.u64();
                    x.size = e.u64();
                }
                // The text field is an absolute reply offset, so text() checks it against the
                // reply's size.
                x.path = text(e.u32());
                for (std::size_t pad = 0; pad < (extended ? 3u : 1u); ++pad)
                    EXPECT_EQ(e.u32(), 0u);
                into.push_back(x);
            }
            EXPECT_TRUE(e.ok());
        };
        read(long_at, long_count, true, out[d].longs);
        read(short_at, short_count, false, out[d].shorts);
    }
    return out;
}

struct Statistics : ::testing::Test {
    statistics_impl stats;
    std::shared_ptr<test_connection> x = std::make_shared<test_connection>();
    std::shared_ptr<test_connection> y = std::make_shared<test_connection>();
    platform::event& cancel = get_thread_cancel_event();

    std::unique_ptr<transfer_op> begin(test_connection& c, std::string path, std::uint32_t kind,
                                       std::uint64_t offset = 0, std::uint64_t length = 0)
    {
        // The op is registered with the statistics before it is returned; every op begun must be
        // passed to end so the record is closed.
        auto op = std::make_unique<transfer_op>(std::move(path), offset, length, kind, *c.get_op_list(), cancel, length);
        stats.on_transfer_begin(*op, c);
        return op;
    }
    void end(std::unique_ptr<transfer_op>& op)
    {
        // The connection is taken from the op's own list, which is what a real transfer would
        // report.
        stats.on_transfer_end(*op, op->list.owner());
        op.reset();
    }
    std::vector<drive_view> obtain(std::uint32_t client, const statistics::drives& drives, bool extended = false)
    {
        // obtain appends to a reply that already holds the head, as it does in a client's reply.
        std::vector<std::uint8_t> reply(head, 0);
        stats.obtain(reply, client, extended, drives);
        return parse(reply, drives.size(), extended);
    }
};

} // namespace

TEST(StatisticsBlock, BaseAndExtendedFormsByteForByte)
{
    struct form {
        bool extended;
        std::vector<std::uint8_t> expected;
    };
    // One drive: a running read of "/a" at 5, 7 bytes, and an ended delete of "/b".
    const form forms[] = {
        { false,
          { 28, 0, 0, 0, 1, 0, 0, 0, 59, 0, 0, 0, 1, 0, 0, 0,            // header
            0x01, 1, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, // long entry
            56, 0, 0, 0, 0, 0, 0, 0, '/', 'a', 0,                          //   and its text
            0x00, 8, 0, 0, 71, 0, 0, 0, 0, 0, 0, 0, '/', 'b', 0 } },       // short entry, text
        { true,
          { 36, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 75, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
            0x01, 1, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 72, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
            0, 0, 0, 0, '/', 'a', 0,
            0x00, 8, 0, 0, 95, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '/', 'b', 0 } },
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.extended ? "extended" : "base");
        // The head is filled with 0xEE so the last check proves the block writes only after it.
        std::vector<std::uint8_t> reply(head, 0xEE);
        statistics_ns::activity_block block(reply, f.extended, 1);
        // 0x101 is a running kind and 0x800 an ended one; they show up little-endian as the first
        // bytes of each entry. The short entry starts at 59, right after the "/a" text with no
        // alignment, and its text follows at 59 + 12 = 71.
        block.write_drive(0, { { 0x101, 5, 7, "/a" } }, { { 0x800, 0, 0, "/b" } });
        EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + head, reply.end()), f.expected);
        EXPECT_EQ(std::vector<std::uint8_t>(reply.begin(), reply.begin() + head), std::vector<std::uint8_t>(head, 0xEE));
    }
}

TEST_F(Statistics, OnlyKindsInTheMaskAreRecorded)
{
    // op_list is outside the mask, so the "/dir" op gets no record and only the read and the
    // delete appear.
    stats.set_to_gather(1, op_read | op_write | op_delete, { x });
    auto list = begin(*x, "/dir", op_list);
    auto read = begin(*x, "/r", op_read, 0, 10);
    auto del = begin(*x, "/d", op_delete);
    auto view = obtain(1, { x });
    ASSERT_EQ(view[0].longs.size(), 1u);
    EXPECT_EQ(view[0].longs[0], (entry { op_read | 1, 0, 10, "/r" }));
    ASSERT_EQ(view[0].shorts.size(), 1u);
    EXPECT_EQ(view[0].shorts[0], (entry { op_delete | 1, 0, 0, "/d" }));
    end(list);
    end(read);
    end(del);
}

TEST_F(Statistics, AnEndedOperationIsReportedOnceARunningOneEveryTime)
{
    stats.set_to_gather(1, op_read, { x });
    auto running = begin(*x, "/run", op_read, 0, 4096);
    auto ending = begin(*x, "/end", op_read, 4096, 4096);
    // The ended record reports the length the op holds when it ends, 100, not the 4096 it began
    // with.
    ending->length = 100;  // a read that delivered less than it asked for
    end(ending);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto view = obtain(1, { x });
        std::vector<entry> expected { { op_read | 1, 0, 4096, "/run" } };
        // "/end" appears only in the first fetch, while "/run" appears in every fetch as long as
        // it runs.
        if (round == 0) expected.push_back({ op_read, 4096, 100, "/end" });
        EXPECT_EQ(view[0].longs, expected);
    }
    end(running);
    // Once it has ended, "/run" is reported a last time without its running bit, and then the
    // drive is empty.
    EXPECT_EQ(obtain(1, { x })[0].longs, (std::vector<entry> { { op_read, 0, 4096, "/run" } }));
    EXPECT_TRUE(obtain(1, { x })[0].zero_header);
}

TEST_F(Statistics, DrivesWithoutThisClientsSubscriptionGiveZeroHeaders)
{
    stats.set_to_gather(1, op_read, { x });
    stats.set_to_gather(2, op_read, { y });
    auto a = begin(*x, "/x", op_read, 0, 1);
    auto b = begin(*y, "/y", op_read, 0, 1);
    for (bool extended : { false, true }) {
        // Headers follow the order of the drives passed in; client 1 subscribed only to x, so y's
        // header, first here, is zero in both forms.
        auto view = obtain(1, { y, x }, extended);
        EXPECT_TRUE(view[0].zero_header);
        ASSERT_EQ(view[1].longs.size(), 1u);
        EXPECT_EQ(view[1].longs[0].path, "/x");
    }
    // Client 3 never subscribed, so every drive gives it a zero header.
    EXPECT_TRUE(obtain(3, { x, y })[1].zero_header);
    end(a);
    end(b);
}

TEST_F(Statistics, OffsetsAndSizesKeepTheirLow48Bits)
{
    stats.set_to_gather(1, op_write, { x });
    // The low 48 bits of big are 0x123456789, and a length of 2^48 + 3 keeps only the 3.
    const std::uint64_t big = (std::uint64_t { 0xABCD } << 48) | 0x123456789ULL;
    auto op = begin(*x, "/big", op_write, big, (std::uint64_t { 1 } << 48) + 3);
    auto view = obtain(1, { x }, true);
    ASSERT_EQ(view[0].longs.size(), 1u);
    EXPECT_EQ(view[0].longs[0].offset, 0x123456789ULL);
    EXPECT_EQ(view[0].longs[0].size, 3u);
    end(op);
}

TEST_F(Statistics, MaskZeroEndsTheSubscription)
{
    stats.set_to_gather(1, op_read, { x });
    auto before = begin(*x, "/a", op_read);
    // Mask 0 removes client 1's record from the running op and makes no drive record for y, even
    // though y is now named.
    stats.set_to_gather(1, 0, { x, y });
    EXPECT_TRUE(before->stats_records.empty());
    auto after = begin(*x, "/b", op_read);
    EXPECT_TRUE(after->stats_records.empty());
    EXPECT_TRUE(obtain(1, { x })[0].zero_header);
    EXPECT_EQ(y->get_stats_record(), nullptr);  // mask 0 makes no drive record
    end(before);
    end(after);
}

// Operations that outlive their client's subscription or their drive's record end safely (the
// sanitizer build sees any write to a freed record).
TEST_F(Statistics, OperationsOutliveForgottenClientsAndDroppedDrives)
{
    stats.set_to_gather(1, op_read | op_list, { x, y });
    stats.set_to_gather(2, op_read, { x });
    stats.set_update_interval(1, 0, 1, 7, { x });
    auto on_x = begin(*x, "/x", op_read, 0, 1);
    auto on_y = begin(*y, "/y", op_list);
    // Clients 1 and 2 both gather reads on x, so the op holds two records.
    EXPECT_EQ(on_x->stats_records.size(), 2u);
    stats.forget_client(1);
    EXPECT_EQ(on_x->stats_records.size(), 1u);
    // Only client 1 gathered list ops, on y, so forgetting it leaves that op with no record.
    EXPECT_TRUE(on_y->stats_records.empty());
    stats.drop_drives({ x });
    // Dropping x removes its drive record and detaches it from the op still running, so ending
    // that op afterwards touches nothing freed.
    EXPECT_EQ(x->get_stats_record(), nullptr);
    EXPECT_TRUE(on_x->stats_records.empty());
    end(on_x);
    end(on_y);
    EXPECT_TRUE(obtain(2, { x, y })[0].zero_header);
}

TEST_F(Statistics, AClientThatNeverFetchesKeepsABoundedList)
{
    stats.set_to_gather(1, op_delete, { x });
    auto running = begin(*x, "/running", op_delete);
    // With M = max_ended_records, M + 10 ops end while one keeps running; the running record takes
    // one of the M slots, leaving M - 1 for ended ones, so the oldest 11, /f0 to /f10, are dropped
    // and /f11 comes next.
    for (std::size_t i = 0; i < statistics_impl::max_ended_records + 10; ++i) {
        auto op = begin(*x, "/f" + std::to_string(i), op_delete);
        end(op);
    }
    auto view = obtain(1, { x });
    ASSERT_EQ(view[0].shorts.size(), statistics_impl::max_ended_records);
    EXPECT_EQ(view[0].shorts.front().path, "/running");  // running records are never dropped
    EXPECT_EQ(view[0].shorts[1].path, "/f11");
    end(running);
}

TEST_F(Statistics, WhatDoesNotFitInOneReplyComesNextTime)
{
    stats.set_to_gather(1, op_read, { x });
    const std::string long_name(1000, 'n');
    // Each name is over 1000 bytes, so the total exceeds two full replies and needs three calls,
    // each within max_reply, to drain in order.
    const std::size_t total = 2 * statistics::max_reply / 1000;
    for (std::size_t i = 0; i < total; ++i) {
        auto op = begin(*x, "/" + std::to_string(i) + long_name, op_read);
        end(op);
    }
    std::size_t seen = 0;
    for (int call = 0; call < 3; ++call) {
        std::vector<std::uint8_t> reply(head, 0);
        stats.obtain(reply, 1, false, { x });
        EXPECT_LE(reply.size(), statistics::max_reply);
        auto view = parse(reply, 1, false);
        if (!view[0].longs.empty()) {
            // Each reply resumes with the first entry the previous one left out.
            EXPECT_EQ(view[0].longs[0].path, "/" + std::to_string(seen) + long_name);
        }
        seen += view[0].longs.size();
    }
    EXPECT_EQ(seen, total);
}

// Transfers on other threads while the main thread subscribes, fetches, forgets and drops.
TEST_F(Statistics, TransfersRaceTheCommands)
{
    std::atomic<bool> stop { false };
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            // Odd threads work on x and even ones on y; threads 0 and 3 delete while the others
            // read.
            test_connection& c = t % 2 ? *x : *y;
            while (!stop.load()) {
                auto op = begin(c, "/w" + std::to_string(t), t % 3 ? op_read : op_delete, 0, 64);
                std::this_thread::yield();
                end(op);
            }
        });
    // Client ids cycle through 0 to 2 while the form alternates between base and extended; a
    // client is forgotten every 7th round and a drive dropped every 11th, all while the workers
    // run.
    for (int i = 0; i < 300; ++i) {
        stats.set_to_gather(static_cast<std::uint32_t>(i % 3), op_read | op_delete, { x, y });
        obtain(static_cast<std::uint32_t>(i % 3), { x, y }, i % 2 == 0);
        if (i % 7 == 0) stats.forget_client(static_cast<std::uint32_t>(i % 3));
        if (i % 11 == 0) stats.drop_drives({ i % 2 ? x : y });
    }
    stop = true;
    for (auto& w : workers)
        w.join();
}
