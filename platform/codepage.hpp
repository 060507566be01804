#pragma once
// Windows code-page numbers and text conversion. The "ANSI" code page (0) is UTF-8 here and the
// OEM code page (1) is CP437. Wide text is UTF-16 in char16_t.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr unsigned cp_acp = 0;
inline constexpr unsigned cp_oemcp = 1;
inline constexpr unsigned cp_utf8 = 65001;

// The iconv name of a Windows code page, or nullptr when there is none.
const char* codepage_iconv_name(unsigned cp) noexcept;

// Strict conversions: std::nullopt for an unknown code page, a character the code page cannot
// hold (encode) or bytes that are not valid in it (decode). Nothing is replaced or dropped.
std::optional<std::string> encode(std::u16string_view text, unsigned cp);
std::optional<std::u16string> decode(std::string_view bytes, unsigned cp);

// Lenient UTF-8 <-> UTF-16: each invalid sequence or lone surrogate becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);

} // namespace platform
