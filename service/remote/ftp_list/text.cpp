/*
 * Converts listing bytes to UTF-16. decode_text copies text directly when no byte is_high accepts,
 * otherwise tries a strict platform decode, and failing that runs iconv with U+FFFD where bytes
 * cannot convert. text_codec::decode tries UTF-8 first while the flag it points to is on. Because
 * that flag is shared, one name that fails UTF-8 sends later decodes to the code page, unless
 * utf8_mode_ is 1. to_lower and ascii_lower fold case.
 */
#include "service/remote/ftp_list/text.hpp"

#include "platform/codepage.hpp"
#include "service/remote/ftp_list/tokens.hpp"

#include <clocale>
#include <cwctype>
#include <iconv.h>
#include <locale.h>

#include <array>
#include <cerrno>
#include <memory>

namespace ftp::listing {

namespace {

struct iconv_closer {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

}  // namespace

std::u16string decode_text(std::string_view bytes, int code_page)
{
    std::u16string out;
    bool ascii = true;
    for (char c : bytes)
        ascii = ascii && !is_high(c);
    if (ascii) {
        out.assign(bytes.begin(), bytes.end());
        return out;
    }
    if (auto strict = platform::decode(bytes, static_cast<unsigned>(code_page)))
        return *strict;
    // Bytes the code page does not hold: decode the rest around them, as a lenient system
    // conversion would.
    const char* name = platform::codepage_iconv_name(static_cast<unsigned>(code_page));
    // Without an iconv name for the code page, or when iconv cannot open it, each byte becomes the
    // character of equal value.
    if (name == nullptr)
        return widen_bytes(bytes);
    iconv_t raw = iconv_open("UTF-16LE", name);
    if (raw == reinterpret_cast<iconv_t>(-1))
        return widen_bytes(bytes);
    // The unique_ptr closes the converter on every later return.
    std::unique_ptr<void, iconv_closer> cd(raw);
    std::array<char, 1024> buf;
    // Output arrives as UTF-16LE bytes, which are joined here in pairs with the low byte first.
    auto flush = [&](std::size_t used) {
        for (std::size_t i = 0; i + 1 < used; i += 2)
            out.push_back(static_cast<char16_t>(static_cast<unsigned char>(buf[i]) |
                                                (static_cast<unsigned char>(buf[i + 1]) << 8)));
    };
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    // Where the last refusal stood: a converter may step over a bad sequence itself before it
    // refuses it, or stop in front of it; only one that refuses the same place again is stepped
    // over here, a byte at a time.
    const char* refused_at = nullptr;
    while (in_left > 0) {
        char* o = buf.data();
        std::size_t o_left = buf.size();
        std::size_t r = iconv(raw, &in, &in_left, &o, &o_left);
        flush(buf.size() - o_left);
        // E2BIG only means the buffer is full; the loop runs again with an empty buffer on the
        // remaining input.
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // Bytes the code page does not hold become the replacement character.
            if (in == refused_at && o_left == buf.size()) {
                // A repeat refusal at the recorded place with no output steps over one byte, so
                // the loop always advances. The first refusal there only adds U+FFFD.
                ++in;
                --in_left;
            } else {
                out.push_back(u'\uFFFD');
                refused_at = in;
            }
            // The reset clears any shift state left by the refused sequence before conversion goes
            // on.
            iconv(raw, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

std::u16string widen_bytes(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size());
    // The cast through unsigned char maps byte 0xE9 to U+00E9, not to a sign-extended value.
    for (char c : bytes)
        out.push_back(static_cast<unsigned char>(c));
    return out;
}

bool is_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto b = static_cast<unsigned char>(bytes[i]);
        std::size_t n;
        if (b < 0x80) { ++i; continue; }
        if (b < 0xC2) return false;          // stray continuation, or C0/C1
        if (b < 0xE0) n = 2;
        else if (b < 0xF0) n = 3;
        else if (b < 0xF8) n = 4;
        else if (b < 0xFC) n = 5;
        else if (b < 0xFE) n = 6;
        else return false;
        if (i + n > bytes.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80)
                return false;
        if (n >= 3) {
            // Overlong: the lead byte's payload is zero and the next byte adds too few bits.
            auto b1 = static_cast<unsigned char>(bytes[i + 1]);
            // For n = 3 the masks are 0x0F and 0x20, so E0 80 80 fails and E0 A0 80 passes. For n
            // = 4 they are 0x07 and 0x30, so F0 80 80 80 fails.
            unsigned lead_mask = 0xFFu >> (n + 1);
            unsigned next_mask = (0x3Fu << (8 - n)) & 0x3Fu;
            if ((b & lead_mask) == 0 && (b1 & next_mask) == 0)
                return false;
        }
        i += n;
    }
    return true;
}

std::u16string to_lower(std::u16string_view text)
{
    // The locale is made once. If C.UTF-8 is unavailable it stays null and only ASCII letters
    // fold. Surrogate halves are left as they are, and a lower case above 0xFFFF is ignored.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::u16string out(text);
    for (char16_t& c : out) {
        if (c < 0x80) {
            if (c >= u'A' && c <= u'Z')
                c = static_cast<char16_t>(c + 32);
        } else if (loc != static_cast<locale_t>(nullptr) && (c < 0xD800 || c > 0xDFFF)) {
            wint_t l = towlower_l(static_cast<wint_t>(c), loc);
            if (l <= 0xFFFF)
                c = static_cast<char16_t>(l);
        }
    }
    return out;
}

std::string ascii_lower(std::string_view bytes)
{
    std::string out(bytes);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return out;
}

std::u16string text_codec::decode(std::string_view bytes, bool is_name) const
{
    // Valid UTF-8 is decoded through code page 65001. An empty result, as for empty bytes, falls
    // through to the code page. Only a name that fails the check clears the shared flag, and
    // utf8_mode_ 1 keeps the flag on.
    if (utf8_flag_ != nullptr && *utf8_flag_) {
        if (is_utf8(bytes)) {
            std::u16string s = decode_text(bytes, 65001);
            if (!s.empty())
                return s;
        } else if (is_name && utf8_mode_ != 1) {
            *utf8_flag_ = false;
        }
    }
    return decode_text(bytes, code_page_);
}

void text_codec::append_word(std::u16string& target, std::string_view bytes) const
{
    if (!target.empty())
        target.push_back(u' ');
    target += decode(bytes, false);
}

}  // namespace ftp::listing
