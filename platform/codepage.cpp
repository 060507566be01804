/*
 * Converts between UTF-16 and Windows code pages by mapping each code-page number to an iconv
 * encoding name and running iconv. Wide text passes through iconv as UTF-16LE bytes, so every
 * public function packs or unpacks char16_t strings around convert. convert does the work with a
 * per-thread cache of converters; encode and decode pass no replacement and fail on bad input,
 * while the UTF-8 helpers pass U+FFFD in the output encoding and never fail.
 */
#include "platform/codepage.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

namespace platform {

namespace {

struct codepage_entry {
    unsigned cp;
    const char* name;
};

// Searched front to back and the first match wins; cp_acp and cp_utf8 both map to UTF-8, and some
// numbers share one iconv name.
constexpr codepage_entry codepages[] = {
    {cp_acp, "UTF-8"},      {cp_oemcp, "CP437"},    {437, "CP437"},        {850, "CP850"},
    {852, "CP852"},         {855, "CP855"},         {857, "CP857"},        {860, "CP860"},
    {861, "CP861"},         {862, "CP862"},         {863, "CP863"},        {865, "CP865"},
    {866, "CP866"},         {869, "CP869"},         {874, "CP874"},        {932, "CP932"},
    {936, "GBK"},           {949, "CP949"},         {950, "BIG5"},         {1200, "UTF-16LE"},
    {1201, "UTF-16BE"},     {1250, "CP1250"},       {1251, "CP1251"},      {1252, "CP1252"},
    {1253, "CP1253"},       {1254, "CP1254"},       {1255, "CP1255"},      {1256, "CP1256"},
    {1257, "CP1257"},       {1258, "CP1258"},       {1361, "JOHAB"},       {10000, "MACINTOSH"},
    {20127, "ASCII"},       {20866, "KOI8-R"},      {20932, "EUC-JP"},     {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"}, {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"}, {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},  {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},
    {50220, "ISO-2022-JP"}, {51932, "EUC-JP"},      {51936, "GB2312"},     {51949, "EUC-KR"},
    {54936, "GB18030"},     {65000, "UTF-7"},       {cp_utf8, "UTF-8"},
};

constexpr const char* utf16_name = "UTF-16LE";

struct iconv_closer {
    void operator()(void* cd) const noexcept { ::iconv_close(static_cast<iconv_t>(cd)); }
};
using iconv_handle = std::unique_ptr<void, iconv_closer>;

// Opening a converter loads gconv modules, so each thread keeps the ones it used.
iconv_t converter(const char* to, const char* from)
{
    thread_local std::map<std::pair<std::string, std::string>, iconv_handle> cache;
    auto key = std::make_pair(std::string(to), std::string(from));
    auto it = cache.find(key);
    if (it == cache.end()) {
        iconv_t cd = ::iconv_open(to, from);
        // A failed open is returned as (iconv_t)-1 and is not cached, so a later call tries to
        // open it again.
        if (cd == reinterpret_cast<iconv_t>(-1))
            return cd;
        it = cache.emplace(std::move(key), iconv_handle(cd)).first;
    }
    // The cached converter is reset to its initial shift state before use, since an earlier
    // conversion on this thread may have left it mid-sequence.
    iconv_t cd = static_cast<iconv_t>(it->second.get());
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return cd;
}

// Runs one conversion. With a replacement, each invalid input unit (unit bytes wide) is skipped
// and the replacement is written in its place; without one, invalid input fails the conversion.
std::optional<std::string> convert(const char* to, const char* from, std::string_view in,
                                   std::size_t unit, std::string_view replacement)
{
    if (!to || !from)
        return std::nullopt;
    iconv_t cd = converter(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;

    std::string out;
    char buf[4096];
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    for (;;) {
        char* dst = buf;
        std::size_t dst_left = sizeof buf;
        // Output goes through a 4096-byte buffer that is appended after every call; once no input
        // is left a null source is passed, so empty input goes straight to the shift-state flush.
        const std::size_t r = ::iconv(cd, src_left ? &src : nullptr, &src_left, &dst, &dst_left);
        out.append(buf, sizeof buf - dst_left);
        if (r != static_cast<std::size_t>(-1)) {
            if (src_left == 0) {
                // Flush any shift state, then done.
                dst = buf;
                dst_left = sizeof buf;
                ::iconv(cd, nullptr, nullptr, &dst, &dst_left);
                out.append(buf, sizeof buf - dst_left);
                return out;
            }
            continue;
        }
        // E2BIG only means the buffer filled; its bytes were already appended above, so the loop
        // calls again with a fresh buffer.
        if (errno == E2BIG)
            continue;
        // EILSEQ (invalid or unmappable) or EINVAL (cut short at the end).
        if (replacement.empty())
            return std::nullopt;
        out.append(replacement);
        // Skips one unit of the source encoding, 1 byte for UTF-8 input and 2 for UTF-16LE input,
        // so a lone surrogate costs one code unit; a cut-short tail smaller than a unit is skipped
        // whole.
        const std::size_t skip = std::min(src_left, unit);
        src += skip;
        src_left -= skip;
        if (src_left == 0)
            return out;
    }
}

std::string u16_to_bytes(std::u16string_view s)
{
    // Low byte first, so u'A' becomes 0x41 0x00, which is UTF-16LE.
    std::string b(s.size() * 2, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) {
        b[2 * i] = static_cast<char>(s[i] & 0xff);
        b[2 * i + 1] = static_cast<char>(s[i] >> 8);
    }
    return b;
}

std::u16string bytes_to_u16(std::string_view b)
{
    std::u16string s(b.size() / 2, u'\0');
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char16_t>(static_cast<std::uint8_t>(b[2 * i])
                                     | (static_cast<std::uint8_t>(b[2 * i + 1]) << 8));
    return s;
}

} // namespace

const char* codepage_iconv_name(unsigned cp) noexcept
{
    for (const auto& e : codepages)
        if (e.cp == cp)
            return e.name;
    return nullptr;
}

std::optional<std::string> encode(std::u16string_view text, unsigned cp)
{
    // An unknown code page gives a null name, which makes convert return nullopt.
    return convert(codepage_iconv_name(cp), utf16_name, u16_to_bytes(text), 2, {});
}

std::optional<std::u16string> decode(std::string_view bytes, unsigned cp)
{
    auto out = convert(utf16_name, codepage_iconv_name(cp), bytes, 1, {});
    if (!out)
        return std::nullopt;
    return bytes_to_u16(*out);
}

std::u16string utf8_to_utf16(std::string_view utf8)
{
    // The replacement must be in the output encoding, so U+FFFD is given as UTF-16LE bytes here
    // and as UTF-8 bytes in utf16_to_utf8.
    static const std::string replacement = u16_to_bytes(u"\uFFFD");
    auto out = convert(utf16_name, "UTF-8", utf8, 1, replacement);
    return out ? bytes_to_u16(*out) : std::u16string();
}

std::string utf16_to_utf8(std::u16string_view utf16)
{
    auto out = convert("UTF-8", utf16_name, u16_to_bytes(utf16), 2, "\xEF\xBF\xBD");
    return out ? *out : std::string();
}

} // namespace platform
