/*
 * Builds expected record bytes as tables: literal bytes, concatenation with +, and 32-bit values
 * in little-endian order, so le32(0x01020304) gives 04 03 02 01.
 */
#pragma once
// Helpers for writing expected bytes of records as tables.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace byte_tables {

using bytes_t = std::vector<std::uint8_t>;

inline bytes_t bytes_of(std::initializer_list<std::uint8_t> b) { return b; }

inline bytes_t operator+(bytes_t a, const bytes_t& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline bytes_t le32(std::uint32_t v)
{
    return { static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
             static_cast<std::uint8_t>(v >> 24) };
}

} // namespace byte_tables
