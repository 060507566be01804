/*
 * Encodes and decodes fixed-width integers, byte runs and UTF-16 text in little-endian order, plus
 * one big-endian 32-bit pair. Every reader method draws its bytes through take, which alone checks
 * bounds and sets the sticky failure, so a record parser can read a whole record and test ok()
 * once at the end. The writer only appends to its vector, except patch_u32, which rewrites bytes
 * already written.
 */
#include "platform/bytes.hpp"

#include <stdexcept>

namespace platform {

namespace {

template <typename T>
T load_le(const std::uint8_t* p) noexcept
{
    // Byte i lands at bits 8*i, so 0x34, 0x12 gives 0x1234; each byte is widened to T before the
    // shift so that the 56-bit shift of a u64 happens in 64 bits, not in int.
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return v;
}

template <typename T>
void store_le(std::vector<std::uint8_t>& buf, T v)
{
    // Lowest byte first: 0x1234 appends 0x34 then 0x12.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        buf.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

} // namespace

const std::uint8_t* byte_reader::take(std::size_t n) noexcept
{
    // Comparing n with remaining() instead of adding it to pos_ cannot overflow; once failed, even
    // a zero-length take fails.
    if (!ok_ || n > remaining()) {
        ok_ = false;
        return nullptr;
    }
    const std::uint8_t* p = data_.data() + pos_;
    pos_ += n;
    return p;
}

std::uint8_t byte_reader::u8() noexcept
{
    const std::uint8_t* p = take(1);
    return p ? *p : 0;
}

std::uint16_t byte_reader::u16() noexcept
{
    const std::uint8_t* p = take(2);
    return p ? load_le<std::uint16_t>(p) : 0;
}

std::uint32_t byte_reader::u32() noexcept
{
    const std::uint8_t* p = take(4);
    return p ? load_le<std::uint32_t>(p) : 0;
}

std::uint32_t byte_reader::u32_be() noexcept
{
    const std::uint8_t* p = take(4);
    if (!p)
        return 0;
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint64_t byte_reader::u64() noexcept
{
    const std::uint8_t* p = take(8);
    return p ? load_le<std::uint64_t>(p) : 0;
}

std::span<const std::uint8_t> byte_reader::bytes(std::size_t n) noexcept
{
    const std::uint8_t* p = take(n);
    if (!p)
        return {};
    return {p, n};
}

std::u16string byte_reader::utf16(std::size_t nchars)
{
    // Checked against half of remaining so that nchars * 2 below cannot overflow.
    if (nchars > remaining() / 2) {
        ok_ = false;
        return {};
    }
    const std::uint8_t* p = take(nchars * 2);
    if (!p)
        return {};
    std::u16string s(nchars, u'\0');
    for (std::size_t i = 0; i < nchars; ++i)
        s[i] = static_cast<char16_t>(load_le<std::uint16_t>(p + 2 * i));
    return s;
}

void byte_reader::skip(std::size_t n) noexcept
{
    take(n);
}

void byte_writer::u16(std::uint16_t v)
{
    store_le(buf_, v);
}

void byte_writer::u32(std::uint32_t v)
{
    store_le(buf_, v);
}

void byte_writer::u32_be(std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        buf_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void byte_writer::u64(std::uint64_t v)
{
    store_le(buf_, v);
}

void byte_writer::bytes(std::span<const std::uint8_t> b)
{
    buf_.insert(buf_.end(), b.begin(), b.end());
}

void byte_writer::utf16(std::u16string_view s)
{
    buf_.reserve(buf_.size() + 2 * s.size());
    for (char16_t c : s)
        store_le(buf_, static_cast<std::uint16_t>(c));
}

void byte_writer::patch_u32(std::size_t pos, std::uint32_t v)
{
    // pos is tested first so size - pos cannot wrap; with 10 bytes written, pos 7 leaves 3 and
    // throws, while pos 6 rewrites bytes 6 to 9.
    if (pos > buf_.size() || buf_.size() - pos < 4)
        throw std::out_of_range("byte_writer::patch_u32");
    for (std::size_t i = 0; i < 4; ++i)
        buf_[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace platform
