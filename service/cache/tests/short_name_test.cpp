/*
 * Tests make_short_name, which turns a UTF-16 long name into an uppercase short name and asks a
 * caller-given predicate whether each candidate is already taken. The helper first_free backs that
 * predicate with a set of taken names. The tests check the first candidate for a table of names,
 * uniqueness across many names that share a prefix, case variants, and the empty result when every
 * candidate is taken.
 */
#include "service/cache/short_name.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

namespace filesys {
namespace {

// The predicate is true for a taken candidate, so an empty set yields the first candidate, which
// the table relies on.
std::string first_free(std::u16string_view name, const std::set<std::string>& taken)
{
    return make_short_name(name, [&](std::string_view c) { return taken.count(std::string(c)) > 0; });
}

TEST(ShortName, FirstCandidateTable)
{
    struct row {
        std::u16string name;
        std::string expected;
    };
    const row rows[] = {
        {u"Foo.txt", "FOO.TXT"},
        {u"ABCDEFGHIJK", "ABCDEFGHIJK"},       // the base length is not tested
        {u"ABCDEFGHIJ.X", "ABCDEFGHIJ.X"},
        {u"readme.html", "README~1.HTM"},       // four characters after the dot
        {u"a.b.c", "AB~1.C"},                  // two dots
        {u".bashrc", "BASHRC~1"},               // a leading dot starts no extension
        {u"my file.txt", "MY FILE.TXT"},        // a blank inside is allowed
        {u"name .txt", "NAME~1.TXT"},           // a blank before the dot is not
        {u"trailing ", "TRAILI~1"},             // nor a trailing blank
        {u"a+b", "A_B~1"},
        {u"what?", "WHAT_~1"},
        {u"\u00e9t\u00e9.doc", "_T_~1.DOC"},    // non-ASCII characters become '_'
        {u"a_very_long_name_indeed.txt", "A_VERY~1.TXT"},
        {u"...", "_~1"},
    };
    // The message narrows each char16_t to char, so it is readable only for ASCII names.
    for (const row& r : rows)
        EXPECT_EQ(first_free(r.name, {}), r.expected) << std::string(r.name.begin(), r.name.end());
}

TEST(ShortName, CandidatesSkipTakenNames)
{
    std::set<std::string> taken;
    std::vector<std::u16string> names;
    // The letter is i % 26 and the digit is i / 26, giving 40 distinct names; for example, i = 27
    // gives longname_b_1.html.
    for (int i = 0; i < 40; ++i)
        names.push_back(u"longname_" + std::u16string(1, char16_t(u'a' + i % 26)) + u"_" +
                        std::u16string(1, char16_t(u'0' + i / 26)) + u".html");
    for (const auto& n : names) {
        std::string s = first_free(n, taken);
        ASSERT_FALSE(s.empty());
        EXPECT_LE(s.size(), short_name_max);
        // insert reports false in .second for a name already present, so a duplicate fails here.
        EXPECT_TRUE(taken.insert(s).second) << s << " given twice";
    }
    // The first four get the plain prefix, later ones a hashed prefix.
    EXPECT_TRUE(taken.count("LONGNA~1.HTM"));
    // Tails ~1 to ~4 are used and ~5 is not, so the fifth name onward leaves the plain prefix.
    EXPECT_TRUE(taken.count("LONGNA~4.HTM"));
    EXPECT_FALSE(taken.count("LONGNA~5.HTM"));
}

TEST(ShortName, SameLetterCaseVariantsGetDistinctNames)
{
    std::set<std::string> taken;
    std::string a = first_free(u"Foo.txt", taken);
    taken.insert(a);
    // The candidate is compared in upper case, so FOO.TXT counts as taken and b gets a numbered
    // tail.
    std::string b = first_free(u"foo.txt", taken);
    EXPECT_EQ(a, "FOO.TXT");
    EXPECT_EQ(b, "FOO~1.TXT");
}

TEST(ShortName, GivesUpWhenEveryCandidateIsTaken)
{
    // An empty string is the answer when no candidate is free.
    EXPECT_EQ(make_short_name(u"readme.html", [](std::string_view) { return true; }), "");
}

TEST(ShortName, TenThousandSharedPrefixNamesAreUnique)
{
    std::unordered_set<std::string> taken;
    for (int i = 0; i < 10000; ++i) {
        std::u16string name = u"quarterly_report_";
        for (char c : std::to_string(i))
            name.push_back(char16_t(c));
        name += u".xlsx";
        std::string s = make_short_name(name, [&](std::string_view c) { return taken.count(std::string(c)) > 0; });
        ASSERT_FALSE(s.empty()) << i;
        // ASSERT stops the loop at the first duplicate instead of reporting thousands.
        ASSERT_TRUE(taken.insert(s).second);
    }
}

} // namespace
} // namespace filesys
