/*
 * Tests the code-page layer. It maps Windows code page numbers to iconv encoding names, and its
 * strict encode and decode return an empty optional on unmappable, malformed or unknown-page
 * input. Lenient UTF-8/UTF-16 helpers substitute U+FFFD instead of failing. The converters must
 * also give correct results when used from several threads at once.
 */
#include "platform/codepage.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace platform;

TEST(Codepage, WindowsNumbersMapToIconvNames)
{
    // Both 0 and 65001 map to UTF-8, 1 maps to CP437, 936 to GBK and 950 to BIG5. The unlisted
    // 12345 yields nullptr.
    const std::pair<unsigned, const char*> table[] = {
        {0, "UTF-8"},   {65001, "UTF-8"},   {949, "CP949"}, {1252, "CP1252"},    {932, "CP932"},
        {936, "GBK"},   {950, "BIG5"},      {437, "CP437"}, {1, "CP437"},        {1250, "CP1250"},
        {1258, "CP1258"}, {874, "CP874"}, {20127, "ASCII"}, {28591, "ISO-8859-1"}};
    for (auto [cp, name] : table) {
        ASSERT_NE(codepage_iconv_name(cp), nullptr) << cp;
        EXPECT_STREQ(codepage_iconv_name(cp), name) << cp;
    }
    EXPECT_EQ(codepage_iconv_name(12345), nullptr);
}

TEST(Codepage, EncodesAndDecodesRoundTrip)
{
    struct row {
        unsigned cp;
        std::u16string text;
        std::string bytes;
    };
    // Each row must encode to exactly its bytes and decode back, so the mapping works both ways.
    const row rows[] = {
        {949, u"\uD55C\uAE00.txt", "\xC7\xD1\xB1\xDB.txt"},
        {0, u"caf\u00e9", "caf\xC3\xA9"},
        {65001, u"\U0001F600", "\xF0\x9F\x98\x80"},
        {1252, u"\u20AC5", "\x80" "5"},
        {932, u"\u65E5\u672C", "\x93\xFA\x96\x7B"},
        {437, u"\u00C7", "\x80"},
        {20127, u"plain", "plain"},
        {949, u"", ""},
    };
    for (const auto& r : rows) {
        auto enc = encode(r.text, r.cp);
        ASSERT_TRUE(enc) << r.cp;
        EXPECT_EQ(*enc, r.bytes) << r.cp;
        auto dec = decode(r.bytes, r.cp);
        ASSERT_TRUE(dec) << r.cp;
        EXPECT_EQ(*dec, r.text) << r.cp;
    }
}

TEST(Codepage, StrictConversionsRefuseWhatDoesNotFit)
{
    EXPECT_FALSE(encode(u"\uD55C", 1252)) << "Hangul has no place in CP1252";
    EXPECT_FALSE(encode(u"\u00e9", 20127));
    // A high surrogate with no low surrogate after it has no UTF-8 form.
    EXPECT_FALSE(encode(u"a\xD800", 65001)) << "lone surrogate";
    EXPECT_FALSE(decode("\xC3", 65001)) << "cut-short sequence";
    EXPECT_FALSE(decode("\xFF\xFE", 949));
    EXPECT_FALSE(encode(u"a", 12345)) << "unknown code page";
    EXPECT_FALSE(decode("a", 12345));
}

TEST(Codepage, LenientUtfHelpersReplaceBadInput)
{
    // Each bad byte becomes one U+FFFD, including the lone lead byte C3 cut off at the end.
    EXPECT_EQ(utf8_to_utf16("a\xFF" "b\xC3"), u"a\uFFFDb\uFFFD");
    // A lone low surrogate becomes EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(utf16_to_utf8(u"x\xDC00y"), "x\xEF\xBF\xBDy");
    // A surrogate pair is joined into a single four-byte sequence.
    EXPECT_EQ(utf16_to_utf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_to_utf16(""), u"");
    // Larger than one conversion buffer.
    const std::string big(10000, 'q');
    EXPECT_EQ(utf8_to_utf16(big), std::u16string(10000, u'q'));
}

TEST(Codepage, ConvertersWorkFromSeveralThreads)
{
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (decode("\xC7\xD1", 949) == std::u16string(u"\uD55C"))
                    ++good;
        });
    for (auto& t : threads)
        t.join();
    // 4 threads times 200 decodes each means every call must succeed: 800.
    EXPECT_EQ(good.load(), 800);
}
