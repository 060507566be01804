// Typed servers (enabled by the server record only):
//   NAME 1A2B 3C 12 CODE OWNER 255 ANY
//   12 :VOLUME.SUBVOL.NAME 1A2B 3C 12 CODE OWNER 255 ANY   (0x20: a number and a ':'-qualified name)
#include <vector>

#include "service/remote/ftp_list/layouts.hpp"
#include "service/remote/ftp_list/tokens.hpp"

namespace ftp::listing {

namespace {

// Digits and capital A to F only, so "1A2B" passes and "1a2b" does not; an empty token fails.
bool is_hex(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!is_digit(c) && !(c >= 'A' && c <= 'F'))
            return false;
    return true;
}

// Capital letters only; used for the words between the count column and the last two columns.
bool is_capitals(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < 'A' || c > 'Z')
            return false;
    return true;
}

}  // namespace

// Tried only when the server record sets a typed bit; otherwise it returns false so the other
// layouts get the line.
bool parse_typed_server(std::string_view line, line_context& ctx)
{
    listing_entry& e = ctx.entry;
    if ((ctx.server_type & (server_type_bits::typed | server_type_bits::typed_prefixed)) == 0)
        return false;
    tokenizer t(line);
    auto name = t.next();
    if (!name)
        return false;
    std::string_view n = *name;
    // A leading number may be followed by a ':'-qualified name, which then becomes the name;
    // otherwise the tokenizer goes back so that word is read as the size.
    if (ctx.server_type & server_type_bits::typed_prefixed) {
        if (is_numeric(n)) {
            std::size_t before = t.position();
            auto qualified = t.next();
            if (qualified && qualified->front() == ':')
                n = *qualified;
            else
                t.seek(before);
        }
        // Only the part after the last ':' is kept: ":VOLUME.SUBVOL.NAME" gives
        // "VOLUME.SUBVOL.NAME".
        if (std::size_t colon = n.rfind(':'); colon != std::string_view::npos)
            n = n.substr(colon + 1);
        // A name starting with '$' loses everything up to its first '.'; without a '.' it becomes
        // empty and the line is rejected.
        if (!n.empty() && n.front() == '$') {
            std::size_t dot = n.find('.');
            n = dot == std::string_view::npos ? std::string_view{} : n.substr(dot + 1);
        }
    }
    if (n.empty())
        return false;
    auto size = t.next();
    auto code = t.next();
    auto count = t.next();
    if (!size || !code || !count || !is_hex(*size) || !is_hex(*code) || !is_numeric(*count))
        return false;
    std::vector<std::string_view> rest;
    while (auto w = t.next())
        rest.push_back(*w);
    // For "CODE OWNER 255 ANY" the two last words are 255 and ANY, each a number or "ANY", and
    // every word before them must be capitals.
    if (rest.size() < 2)
        return false;
    for (std::size_t i = 0; i + 2 < rest.size(); ++i)
        if (!is_capitals(rest[i]))
            return false;
    for (std::size_t i = rest.size() - 2; i < rest.size(); ++i)
        if (!is_numeric(rest[i]) && rest[i] != "ANY")
            return false;
    // The size column is hex: "1A2B" gives 4096 + 2560 + 32 + 11 = 6699. Once the value exceeds
    // INT64_MAX >> 4, each further digit gives INT64_MAX instead of wrapping.
    std::uint64_t bytes = 0;
    for (char c : *size) {
        unsigned d = is_digit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'A' + 10);
        bytes = bytes > (static_cast<std::uint64_t>(INT64_MAX) >> 4) ? static_cast<std::uint64_t>(INT64_MAX)
                                                                      : bytes * 16 + d;
    }
    e.size = static_cast<std::int64_t>(bytes);
    e.name = ctx.text.decode(n, true);
    return true;
}

}  // namespace ftp::listing
