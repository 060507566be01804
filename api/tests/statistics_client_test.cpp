/*
 * Checks two helpers of the statistics client: normalize_letters, which per the rows keeps ASCII
 * letters upper-cased, each once in first-seen order, and drops everything else; and
 * subscription_list, where a new update-interval subscription takes its letters away from older
 * records and drops records left with no letter.
 */
#include "api/statistics_client.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Statistics, LettersAreNormalised)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        { "c, a; c", "CA" }, { "", "" }, { " ,;1-", "" }, { "zZaAzz", "ZA" }, { "x\xc3\xa9y", "XY" },
    };
    for (const auto& [in, out] : rows)
        EXPECT_EQ(qmapi::normalize_letters(in), out) << in;
}

TEST(Statistics, UpdateIntervalTakesLettersFromOlderSubscriptions)
{
    qmapi::subscription_list list;
    list.add_to_gather("ab", 1);
    list.add_to_gather("c", 2);
    ASSERT_EQ(list.records().size(), 3u);

    // The letters come back lower-cased ("AC" gives "ac"), and the words are those of the gather
    // records that held them, 1 for "a" and 2 for "c".
    const auto& first = list.add_update_interval("AC", 100, 1, 9);
    EXPECT_EQ(first.letters, "ac");
    EXPECT_EQ(first.words, (std::vector<std::uint32_t> { 1, 2 }));
    EXPECT_EQ(first.interval, 100);
    EXPECT_EQ(first.extra, 9);
    // "a" and "c" lost their only letter and went; "b" stays.
    ASSERT_EQ(list.records().size(), 2u);
    EXPECT_EQ(list.records().back().letters, "b");

    std::uint32_t first_id = first.identifier;
    // The newer subscription now takes "c" from the first one, which stays with "a".
    const auto& second = list.add_update_interval("C", 5, 0, 0);
    EXPECT_EQ(second.letters, "c");
    EXPECT_NE(second.identifier, first_id);
    ASSERT_EQ(list.records().size(), 3u);
    EXPECT_EQ(std::next(list.records().begin())->letters, "a");
}

} // namespace
