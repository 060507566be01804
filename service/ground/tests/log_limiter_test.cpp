// The log's limits on a clock of the test's own: bursts, the rate after them, the summaries of what
// was held back, and the bound on what it remembers.

#include "service/ground/log_limiter.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using clock_type = log_limiter::clock;

struct counted {
    int written = 0;
    std::vector<std::string> summaries;
};

counted run(log_limiter& l, std::int64_t source, const std::string& text, int times, clock_type::time_point& now,
            clock_type::duration step)
{
    counted c;
    for (int i = 0; i < times; ++i) {
        auto d = l.admit(source, text, now);
        c.written += d.write ? 1 : 0;
        c.summaries.insert(c.summaries.end(), d.summaries.begin(), d.summaries.end());
        now += step;
    }
    return c;
}

} // namespace

TEST(LogLimiter, IdenticalEntriesPassABurstThenOneASecondAndTheHeldBackAreCounted)
{
    log_limiter l({ 10, 1, 1000, 1000, 64 });
    clock_type::time_point now {};
    now += 1h;
    // 1,000 entries in 10 s: the burst of 10, then one a second.
    auto c = run(l, 1000, "GetDrivesList\r\n", 1000, now, 10ms);
    EXPECT_GE(c.written, 19);
    EXPECT_LE(c.written, 21);
    std::uint64_t held = 0;
    for (const auto& s : c.summaries) {
        EXPECT_NE(s.find("similar lines suppressed (uid 1000): GetDrivesList"), std::string::npos) << s;
        held += std::stoull(s);
    }
    // After a quiet while the rest is named too, in one summary.
    now += 5s;
    auto d = l.admit(0, "other\r\n", now);
    EXPECT_TRUE(d.write);
    for (const auto& s : d.summaries) held += std::stoull(s);
    EXPECT_EQ(held + static_cast<std::uint64_t>(c.written), 1000u);
}

TEST(LogLimiter, SourcesAndLinesAreLimitedApart)
{
    log_limiter l({ 5, 1, 20, 2, 64 });
    clock_type::time_point now {};
    now += 1h;
    // One client's varied lines stop at its own burst...
    int written = 0;
    for (int i = 0; i < 100; ++i)
        written += l.admit(1000, "line " + std::to_string(i) + "\r\n", now).write ? 1 : 0;
    EXPECT_EQ(written, 20);
    // ...while another client, root and the service (limited per line only) still log.
    EXPECT_TRUE(l.admit(1001, "MountDrive...\r\n", now).write);
    EXPECT_TRUE(l.admit(0, "MountDrive...\r\n", now).write);
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(l.admit(log_limiter::service_source, "drive " + std::to_string(i) + "\r\n", now).write);
}

TEST(LogLimiter, RemembersAtMostItsBoundAndNamesWhatItForgets)
{
    log_limiter l({ 1, 0.001, 1e9, 1e9, 8 });
    clock_type::time_point now {};
    now += 1h;
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(l.admit(7, "x" + std::to_string(i), now).write);
        EXPECT_FALSE(l.admit(7, "x" + std::to_string(i), now).write);
    }
    auto d = l.admit(7, "new", now);
    EXPECT_TRUE(d.write);
    ASSERT_EQ(d.summaries.size(), 1u);
    EXPECT_EQ(d.summaries[0].rfind("1 similar lines suppressed", 0), 0u) << d.summaries[0];
}

TEST(LogLimiter, SourceOfAThreadFollowsItsScope)
{
    EXPECT_EQ(log_source_scope::current(), log_limiter::service_source);
    {
        const log_source_scope outer(1000);
        EXPECT_EQ(log_source_scope::current(), 1000);
        {
            const log_source_scope inner(0);
            EXPECT_EQ(log_source_scope::current(), 0);
        }
        EXPECT_EQ(log_source_scope::current(), 1000);
    }
    EXPECT_EQ(log_source_scope::current(), log_limiter::service_source);
}
