/*
 * Converts hex text to bytes and back: hex_bytes pairs digits high then low, skipping any non-hex
 * character, and to_hex writes two lowercase digits per byte.
 */
#include "tests/support/hex_bytes.hpp"

#include <cstdio>
#include <stdexcept>

std::vector<std::uint8_t> hex_bytes(std::string_view text)
{
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        // Pairs may straddle blanks: "0 c" gives the single byte 0x0c, since the blank is skipped
        // between the digits.
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes)
{
    std::string s;
    char digits[3];
    for (auto b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        s += digits;
    }
    return s;
}
