/*
 * Converts bytes to uppercase hexadecimal pairs and back; decoding fails as a whole rather than
 * skipping bad digits.
 */
#include "gui/app/hex_text.hpp"

namespace {

// The value of one hexadecimal digit, or -1 for any other character.
int DigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

std::string HexEncode(std::span<const std::uint8_t> data)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        // The high nibble first, e.g. 0x3C gives "3C".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = DigitValue(text[i]);
        int lo = DigitValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // E.g. "3c" gives 3*16 + 12 = 60.
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}
