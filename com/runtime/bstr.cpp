/*
 * Allocates counted UTF-16 strings as one malloc block: an 8-byte header whose last four bytes
 * hold the byte length, then the text, then a NUL. The pointer handed out points header bytes into
 * the block, and base_of steps back from it to free the block or read the length.
 */
#include "com/runtime/bstr.hpp"

#include "platform/codepage.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace com {
namespace {

// The header is 8 bytes so that the text stays 8-byte aligned; its last 4 hold the byte length.
constexpr std::size_t header = 8;

std::uint8_t* base_of(const OLECHAR* s) { return reinterpret_cast<std::uint8_t*>(const_cast<OLECHAR*>(s)) - header; }

} // namespace

BSTR bstr_alloc(std::u16string_view text)
{
    // The limit keeps header, text and NUL within 32 bits. For example, (4294967295 - 8) / 2 - 1 =
    // 2147483642 characters gives 4294967284 bytes, and adding 8 + 2 makes 4294967294.
    if (text.size() > (std::numeric_limits<std::uint32_t>::max() - header) / 2 - 1) return nullptr;
    const std::uint32_t bytes = static_cast<std::uint32_t>(text.size() * sizeof(OLECHAR));
    auto* base = static_cast<std::uint8_t*>(std::malloc(header + bytes + sizeof(OLECHAR)));
    if (!base) return nullptr;
    std::memset(base, 0, header);
    std::memcpy(base + header - 4, &bytes, 4);
    auto* s = reinterpret_cast<OLECHAR*>(base + header);
    if (!text.empty()) std::memcpy(s, text.data(), bytes);
    s[text.size()] = u'\0';
    return s;
}

BSTR bstr_from_utf8(std::string_view text) { return bstr_alloc(platform::utf8_to_utf16(text)); }

void bstr_free(BSTR s)
{
    if (s) std::free(base_of(s));
}

std::uint32_t bstr_len(const OLECHAR* s)
{
    if (!s) return 0;
    std::uint32_t bytes;
    std::memcpy(&bytes, base_of(s) + header - 4, 4);
    // The length comes from the header, not from a NUL scan, so a string with an embedded NUL
    // keeps its full length.
    return bytes / sizeof(OLECHAR);
}

std::u16string_view bstr_view(const OLECHAR* s) { return s ? std::u16string_view(s, bstr_len(s)) : std::u16string_view(); }

std::string bstr_to_utf8(const OLECHAR* s) { return platform::utf16_to_utf8(bstr_view(s)); }

} // namespace com
