/*
 * Defines the 128-bit identifier as one 32-bit, two 16-bit and eight byte fields, parses its text
 * form at compile time or at run time, and declares the fixed interface identifiers. detail::parse
 * is constexpr, so the consteval guid() can build the constants while compiling. The same function
 * serves parse_guid at run time.
 */
#pragma once
// Class, interface and library identifiers: 128-bit values written "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace com {

struct GUID {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4 {};
    // The defaulted comparison compares every field, so two GUIDs are equal only when all 16 bytes
    // match.
    friend constexpr bool operator==(const GUID&, const GUID&) = default;
};

namespace detail {

constexpr int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", with or without braces.
constexpr std::optional<GUID> parse(std::string_view s)
{
    if (s.size() == 38) {
        if (s.front() != '{' || s.back() != '}') return std::nullopt;
        // A braced form of 38 characters is stripped to the 36 between the braces; any other
        // length must already be 36.
        s = s.substr(1, 36);
    }
    if (s.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> b {};
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // In the unbraced text, dashes must sit exactly at positions 8, 13, 18 and 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return std::nullopt;
            continue;
        }
        const int hi = hex_digit(s[i]);
        const int lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        b[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
        // Skips the low digit just used, so 32 hex digits fill exactly 16 bytes.
        ++i;
    }
    GUID g;
    // The text is read most significant first. For example, "00020400-..." gives data1 0x00020400.
    g.data1 = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    g.data2 = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
    g.data3 = static_cast<std::uint16_t>((b[6] << 8) | b[7]);
    for (std::size_t i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
    return g;
}

} // namespace detail

// A fixed identifier from its text; a malformed literal does not compile.
consteval GUID guid(std::string_view text)
{
    auto g = detail::parse(text);
    // A throw cannot be evaluated in a constant expression, so inside consteval it turns a
    // malformed literal into a compile error.
    if (!g) throw std::invalid_argument("malformed GUID literal");
    return *g;
}

std::optional<GUID> parse_guid(std::string_view text);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string format_guid(const GUID& g);

inline constexpr GUID IID_IUnknown = guid("00000000-0000-0000-C000-000000000046");
inline constexpr GUID IID_IClassFactory = guid("00000001-0000-0000-C000-000000000046");
inline constexpr GUID IID_IDispatch = guid("00020400-0000-0000-C000-000000000046");
inline constexpr GUID IID_NULL {};

} // namespace com
