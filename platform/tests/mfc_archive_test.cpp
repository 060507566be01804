/*
 * Tests archive_writer and archive_reader, which wrap byte_writer and byte_reader. Narrow string
 * lengths use one byte, or 0xFF followed by a wider length. Wide strings start with a marker, and
 * counts have their own escape form. Either string form reads into either width, and malformed or
 * oversized input fails the reader.
 */
#include "platform/mfc_archive.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

using bytes_t = std::vector<std::uint8_t>;

// Runs fill on an archive_writer over a fresh byte_writer and returns the bytes it produced.
bytes_t written(auto fill)
{
    byte_writer w;
    archive_writer a(w);
    fill(a);
    return w.take();
}

// Builds the expected output: the length prefix followed by filler_count copies of the filler
// byte.
bytes_t cat(bytes_t head, std::size_t filler_count, std::uint8_t filler = 'x')
{
    head.insert(head.end(), filler_count, filler);
    return head;
}

struct length_case {
    std::size_t length;
    bytes_t prefix;
};

TEST(MfcArchive, NarrowLengthPrefixBoundaries)
{
    // Lengths up to 254 take one byte. 0xFF escapes to a 16-bit length, which takes values up to
    // 0xFFFD. 0xFFFF escapes again to a 32-bit length: 0xFFFE is written FF FF FF FE FF 00 00.
    const length_case cases[] = {
        { 0, { 0x00 } },
        { 254, { 0xFE } },
        { 255, { 0xFF, 0xFF, 0x00 } },
        { 0xFFFD, { 0xFF, 0xFD, 0xFF } },
        { 0xFFFE, { 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00 } },
        { 65536, { 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00 } },
    };
    for (const auto& c : cases) {
        std::string text(c.length, 'x');
        bytes_t out = written([&](archive_writer& a) { a.narrow(text); });
        EXPECT_EQ(out, cat(c.prefix, c.length)) << c.length;

        byte_reader r(out);
        archive_reader a(r);
        EXPECT_EQ(a.narrow(), text) << c.length;
        EXPECT_TRUE(a.ok());
        EXPECT_EQ(r.remaining(), 0u);
    }
}

TEST(MfcArchive, WideStringCarriesMarkerThenUnits)
{
    bytes_t out = written([](archive_writer& a) { a.wide(u"a\u00e9"); });
    // FF FE FF marks a wide string. A length of 2 units follows, then the units low byte first.
    EXPECT_EQ(out, (bytes_t { 0xFF, 0xFE, 0xFF, 0x02, 'a', 0x00, 0xE9, 0x00 }));
    std::u16string long_text(300, u'z');
    out = written([&](archive_writer& a) { a.wide(long_text); });
    // 300 units needs the escape: FF, then 2C 01 (0x012C). 600 bytes of units follow the six-byte
    // prefix.
    EXPECT_EQ(bytes_t(out.begin(), out.begin() + 6), (bytes_t { 0xFF, 0xFE, 0xFF, 0xFF, 0x2C, 0x01 }));
    EXPECT_EQ(out.size(), 6u + 600u);
}

TEST(MfcArchive, EitherStringFormReadsIntoEitherFieldWidth)
{
    bytes_t wide_form = { 0xFF, 0xFE, 0xFF, 0x02, 'a', 0x00, 0xE9, 0x00 };
    bytes_t narrow_form = { 0x03, 'a', 0xC3, 0xA9 };
    for (const bytes_t& in : { wide_form, narrow_form }) {
        byte_reader r1(in);
        archive_reader a1(r1);
        // Narrow reads give UTF-8, so é arrives as C3 A9 from either form.
        EXPECT_EQ(a1.narrow(), "a\xC3\xA9");
        byte_reader r2(in);
        archive_reader a2(r2);
        // Wide reads decode narrow-form bytes as UTF-8 into UTF-16.
        EXPECT_EQ(a2.wide(), u"a\u00e9");
        EXPECT_TRUE(a1.ok() && a2.ok());
    }
}

TEST(MfcArchive, CountBoundaries)
{
    // A count is 16-bit. 0xFFFF is its escape to a following 32-bit count, so 0xFFFF itself takes
    // six bytes.
    EXPECT_EQ(written([](archive_writer& a) { a.count(0); }), (bytes_t { 0, 0 }));
    EXPECT_EQ(written([](archive_writer& a) { a.count(0xFFFE); }), (bytes_t { 0xFE, 0xFF }));
    EXPECT_EQ(written([](archive_writer& a) { a.count(0xFFFF); }), (bytes_t { 0xFF, 0xFF, 0xFF, 0xFF, 0, 0 }));
    bytes_t in = { 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 1, 2, 3, 4 };
    byte_reader r(in);
    archive_reader a(r);
    // A count of 2 is accepted when four bytes remain after it.
    EXPECT_EQ(a.count(2), 2u);
    EXPECT_TRUE(a.ok());
}

TEST(MfcArchive, SixtyFourBitLengths)
{
    // Each escape is all ones in turn (byte, 16-bit, 32-bit). The 64-bit length 3 follows.
    bytes_t small = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c' };
    byte_reader r(small);
    archive_reader a(r);
    EXPECT_EQ(a.narrow(), "abc");
    EXPECT_TRUE(a.ok());

    // The 64-bit length is 0x80000000, far more than the zero bytes left.
    bytes_t huge = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80, 0, 0, 0, 0 };
    byte_reader r2(huge);
    archive_reader a2(r2);
    EXPECT_EQ(a2.narrow(), "");
    EXPECT_FALSE(a2.ok());
}

TEST(MfcArchive, MalformedInputFailsTheReader)
{
    const bytes_t cases[] = {
        {},                                            // nothing at all
        { 0x05, 'a', 'b' },                            // length past the end
        { 0xFF, 0x10 },                                // word prefix cut short
        { 0xFF, 0xFE, 0xFF, 0x03, 'a', 0, 'b', 0 },    // wide units past the end
        { 0xFF, 0xFE, 0xFF, 0xFF, 0xFE, 0xFF, 0x00 },  // the wide marker twice
        { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF },              // 32-bit prefix cut short
    };
    for (const auto& in : cases) {
        byte_reader r(in);
        archive_reader a(r);
        // Only ok() matters here, so the string read is discarded.
        a.wide();
        EXPECT_FALSE(a.ok()) << testing::PrintToString(in);
    }
    // A count that cannot fit in what is left.
    bytes_t count = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3 };
    byte_reader r(count);
    archive_reader a(r);
    // 0x7FFFFFFF items cannot fit in the three bytes left, so the count reads as 0 and the reader
    // fails.
    EXPECT_EQ(a.count(1), 0u);
    EXPECT_FALSE(a.ok());
}

} // namespace
} // namespace platform
