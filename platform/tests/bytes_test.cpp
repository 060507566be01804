/*
 * Tests byte_writer and byte_reader. The writer appends fixed-width integers low byte first,
 * UTF-16 text as bare two-byte units, raw bytes, and big-endian u32s, and it can overwrite a u32
 * already written. The reader reads the same forms back. Its failure is sticky: a short read
 * returns zero or empty, consumes nothing, and every later read also fails.
 */
#include "platform/bytes.hpp"

#include <gtest/gtest.h>

#include <array>

using platform::byte_reader;
using platform::byte_writer;

TEST(ByteWriter, WritesLittleEndianAndUtf16)
{
    byte_writer w;
    w.u8(0x01);
    w.u16(0x0302);
    w.u32(0x07060504);
    w.u64(0x0f0e0d0c0b0a0908ull);
    // -2 in two's complement is 0xFFFFFFFE, so it is written as fe ff ff ff.
    w.i32(-2);
    // Each unit is written as two little-endian bytes, with no length and no terminator: 'A'
    // becomes 41 00 and U+AC00 becomes 00 ac.
    w.utf16(u"A\uAC00");
    const std::array<std::uint8_t, 2> raw{0xaa, 0xbb};
    w.bytes(raw);
    const std::vector<std::uint8_t> expected{
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
        0xfe, 0xff, 0xff, 0xff, 0x41, 0x00, 0x00, 0xac, 0xaa, 0xbb};
    EXPECT_EQ(w.data(), expected);
}

TEST(ByteWriter, PatchesLengthInPlaceAndRefusesOutside)
{
    byte_writer w;
    w.u32(0);
    w.u16(7);
    // After a u32 and a u16 the size is 6. That size goes into the first four bytes, and the
    // buffer does not grow.
    w.patch_u32(0, static_cast<std::uint32_t>(w.size()));
    EXPECT_EQ(w.data(), (std::vector<std::uint8_t>{6, 0, 0, 0, 7, 0}));
    // A u32 at offset 3 would need bytes 3 to 6, but only bytes 0 to 5 exist.
    EXPECT_THROW(w.patch_u32(3, 1), std::out_of_range);
    // Here offset + 4 wraps past zero in size_t, and the write must still be refused.
    EXPECT_THROW(w.patch_u32(static_cast<std::size_t>(-2), 1), std::out_of_range);
}

TEST(ByteReader, ReadsBackWhatTheWriterWrote)
{
    byte_writer w;
    w.u8(0xfe);
    w.u16(0xbeef);
    w.u32(0xdeadbeef);
    w.u64(0x0123456789abcdefull);
    w.i32(-5);
    w.utf16(u"x\u00e9");
    w.u8(9);
    const auto& buf = w.data();

    byte_reader r(buf);
    EXPECT_EQ(r.u8(), 0xfe);
    EXPECT_EQ(r.u16(), 0xbeef);
    EXPECT_EQ(r.u32(), 0xdeadbeefu);
    EXPECT_EQ(r.u64(), 0x0123456789abcdefull);
    EXPECT_EQ(r.i32(), -5);
    // 1 + 2 + 4 + 8 + 4 bytes read so far gives 19.
    EXPECT_EQ(r.position(), 19u);
    // The argument counts UTF-16 units, not bytes.
    EXPECT_EQ(r.utf16(2), u"x\u00e9");
    EXPECT_EQ(r.remaining(), 1u);
    auto last = r.bytes(1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0], 9);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(ByteWriter, BigEndianIsNetworkOrder)
{
    byte_writer w;
    w.u32_be(0x01020304);
    w.u32(0x01020304);
    EXPECT_EQ(w.data(), (std::vector<std::uint8_t>{1, 2, 3, 4, 4, 3, 2, 1}));
    byte_reader r(w.data());
    // These bytes were written with u32_be, most significant byte first.
    EXPECT_EQ(r.u32_be(), 0x01020304u);
    // These bytes were written little-endian, so reading them big-endian reverses them.
    EXPECT_EQ(r.u32_be(), 0x04030201u);
    EXPECT_TRUE(r.ok());
}

// Each short read fails the reader, yields zero/empty, and leaves it failed for later reads
// even when those would fit.
TEST(ByteReader, ShortInputFailsStickyWithZeros)
{
    // Three bytes are too few for every step below.
    const std::vector<std::uint8_t> three{1, 2, 3};
    struct step {
        const char* what;
        std::function<bool(byte_reader&)> read_is_zero;
    };
    // The huge utf16 count doubled is 2^64, which wraps to 0 in size_t, yet the read must still
    // fail.
    const std::vector<step> steps{
        {"u32", [](byte_reader& r) { return r.u32() == 0; }},
        {"u64", [](byte_reader& r) { return r.u64() == 0; }},
        {"u32_be", [](byte_reader& r) { return r.u32_be() == 0; }},
        {"bytes", [](byte_reader& r) { return r.bytes(4).empty(); }},
        {"utf16", [](byte_reader& r) { return r.utf16(2).empty(); }},
        {"huge utf16", [](byte_reader& r) { return r.utf16(static_cast<std::size_t>(-1) / 2 + 1).empty(); }},
        {"huge bytes", [](byte_reader& r) { return r.bytes(static_cast<std::size_t>(-1)).empty(); }},
        {"skip", [](byte_reader& r) { r.skip(4); return true; }},
    };
    for (const auto& s : steps) {
        byte_reader r(three);
        EXPECT_TRUE(s.read_is_zero(r)) << s.what;
        EXPECT_FALSE(r.ok()) << s.what;
        EXPECT_EQ(r.u8(), 0) << s.what << ": failure must stick";
        // A failed read leaves the position where it was.
        EXPECT_EQ(r.position(), 0u) << s.what;
    }
}

TEST(ByteReader, EmptyAndExactInput)
{
    byte_reader empty;
    EXPECT_EQ(empty.remaining(), 0u);
    // A zero-length read of empty input succeeds and leaves the reader sound.
    EXPECT_TRUE(empty.bytes(0).empty());
    EXPECT_TRUE(empty.ok());
    EXPECT_EQ(empty.u16(), 0);
    EXPECT_FALSE(empty.ok());

    const std::vector<std::uint8_t> two{0x34, 0x12};
    byte_reader r(two);
    EXPECT_EQ(r.u16(), 0x1234);
    EXPECT_TRUE(r.ok());
    // fail() marks the reader failed by hand, even after good reads.
    r.fail();
    EXPECT_FALSE(r.ok());
}
