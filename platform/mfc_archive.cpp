/*
 * Writes and reads the archive's length-prefixed strings and element counts over byte_writer and
 * byte_reader. A length takes the shortest form that fits: one byte below 0xFF, otherwise 0xFF and
 * a 16-bit value, then 0xFFFF and a 32-bit value, then 0xFFFFFFFF and a 64-bit value, so each
 * escape announces the next wider field. The reader accepts either string form for either result
 * type and converts between UTF-8 and UTF-16. Failures go through byte_reader's sticky state, so
 * callers check ok() once after a record.
 */
#include "platform/mfc_archive.hpp"

#include "platform/codepage.hpp"

namespace platform {
namespace {

constexpr std::uint8_t byte_escape = 0xFF;
constexpr std::uint16_t wide_marker = 0xFFFE;
constexpr std::uint16_t word_escape = 0xFFFF;
constexpr std::uint32_t dword_escape = 0xFFFFFFFF;
constexpr std::uint64_t longest_text = 0x7FFFFFFF;

} // namespace

// Example: 300 is not below 0xFF, so it goes out as FF and then a 16-bit 300. 0xFFFE is the wide
// marker's value, so it cannot be a 16-bit length and moves on to the 32-bit form.
void archive_writer::length(std::uint64_t n)
{
    if (n < byte_escape) {
        out_.u8(static_cast<std::uint8_t>(n));
        return;
    }
    out_.u8(byte_escape);
    if (n < wide_marker) {
        out_.u16(static_cast<std::uint16_t>(n));
        return;
    }
    out_.u16(word_escape);
    if (n < dword_escape) {
        out_.u32(static_cast<std::uint32_t>(n));
        return;
    }
    out_.u32(dword_escape);
    out_.u64(n);
}

void archive_writer::narrow(std::string_view s)
{
    length(s.size());
    out_.bytes(as_bytes(s));
}

// The count written after the marker is in UTF-16 code units, not bytes.
void archive_writer::wide(std::u16string_view s)
{
    out_.u8(byte_escape);
    out_.u16(wide_marker);
    length(s.size());
    out_.utf16(s);
}

// Counts below 0xFFFF fit in 16 bits; 0xFFFF itself and anything above it go out as 0xFFFF
// followed by the 32-bit value.
void archive_writer::count(std::uint32_t n)
{
    if (n < word_escape) {
        out_.u16(static_cast<std::uint16_t>(n));
        return;
    }
    out_.u16(word_escape);
    out_.u32(n);
}

// The loop repeats only to skip the wide marker, after which the prefix starts again from its
// first byte. Reads past the end are left to the sticky failure and checked once after the loop.
archive_reader::text_length archive_reader::length() noexcept
{
    text_length result;
    for (;;) {
        std::uint8_t b = in_.u8();
        if (b < byte_escape) {
            result.units = b;
            break;
        }
        std::uint16_t w = in_.u16();
        if (w == wide_marker) {
            // The marker comes once, before the real prefix; a second one is not a string.
            if (result.wide) {
                in_.fail();
                return {};
            }
            result.wide = true;
            continue;
        }
        if (w < word_escape) {
            result.units = w;
            break;
        }
        std::uint32_t d = in_.u32();
        if (d < dword_escape) {
            result.units = d;
            break;
        }
        std::uint64_t q = in_.u64();
        if (q > longest_text) {
            in_.fail();
            return {};
        }
        result.units = static_cast<std::size_t>(q);
        break;
    }
    if (!in_.ok()) return {};
    std::size_t unit_bytes = result.wide ? 2 : 1;
    // Dividing the bytes left, rather than multiplying the units, keeps the check from
    // overflowing. For example, 5 wide units with 9 bytes left fail, because 9 / 2 is 4.
    if (result.units > in_.remaining() / unit_bytes) {
        in_.fail();
        return {};
    }
    return result;
}

std::string archive_reader::narrow()
{
    text_length n = length();
    if (!in_.ok()) return {};
    // Wide text is converted to UTF-8 for a narrow result; wide() does the reverse for narrow
    // text.
    if (n.wide) return utf16_to_utf8(in_.utf16(n.units));
    auto b = in_.bytes(n.units);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::u16string archive_reader::wide()
{
    text_length n = length();
    if (!in_.ok()) return {};
    if (n.wide) return in_.utf16(n.units);
    auto b = in_.bytes(n.units);
    return utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::uint32_t archive_reader::count(std::size_t min_element_bytes) noexcept
{
    std::uint32_t n = in_.u16();
    if (n == word_escape) n = in_.u32();
    if (!in_.ok()) return 0;
    // A min_element_bytes of 0 skips the bound. Otherwise, 100 elements of at least 8 bytes each
    // need 800 bytes left.
    if (min_element_bytes != 0 && n > in_.remaining() / min_element_bytes) {
        in_.fail();
        return 0;
    }
    return n;
}

} // namespace platform
