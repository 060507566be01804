// VMS and MultiNet listings; the version stays on the name until the entry is added.
//   FILE.TXT;3  4/6  15-MAR-2004 13:45:12  [GROUP,OWNER]  (RWED,RWED,RE,)
//   SUB.DIR;1   1    15-MAR-2004 13:45     [GROUP,OWNER]  (RWE,RWE,RE,E)
#include "service/remote/ftp_list/dates.hpp"
#include "service/remote/ftp_list/layouts.hpp"
#include "service/remote/ftp_list/tokens.hpp"

namespace ftp::listing {

namespace {

// Removes one leading open character and one trailing close character, each on its own:
// "[GROUP,OWNER]" gives "GROUP,OWNER".
std::string_view strip(std::string_view s, char open, char close)
{
    if (!s.empty() && s.front() == open)
        s.remove_prefix(1);
    if (!s.empty() && s.back() == close)
        s.remove_suffix(1);
    return s;
}

}  // namespace

// Reads the name with its version, the block count, the date, an optional time, the owner, and the
// rest of the line as permissions.
bool parse_vms(std::string_view line, line_context& ctx)
{
    listing_entry& e = ctx.entry;
    tokenizer t(line);
    auto name = t.next();
    if (!name)
        return false;
    // A name without ';' is not this layout. The version stays in the name, so add_entry can
    // compare versions.
    std::size_t semi = name->find(';');
    if (semi == std::string_view::npos)
        return false;
    std::string_view base = name->substr(0, semi);
    // "SUB.DIR;1" becomes the folder "SUB;1": ".DIR" goes but the version stays. A name that is
    // only ".DIR" stays a file.
    if (base.size() > 4 && base.ends_with(".DIR")) {
        e.is_folder = true;
        std::string bytes(base.substr(0, base.size() - 4));
        bytes += name->substr(semi);
        e.name = widen_bytes(bytes);
    } else {
        e.name = decode_text(*name, ctx.text.code_page());
    }

    auto blocks = t.next();
    if (!blocks || blocks->empty() || !is_digit(blocks->front()))
        return false;
    // to_int64 stops at the '/', so "4/6" gives 4 blocks, or 2048 bytes. A count too big to
    // multiply by 512 gives INT64_MAX.
    std::uint64_t used = to_int64(*blocks);
    e.size = used > static_cast<std::uint64_t>(INT64_MAX) / 512 ? INT64_MAX
                                                                 : static_cast<std::int64_t>(used * 512);

    auto date = t.next();
    if (!date)
        return false;
    // The date needs two '-': "15-MAR-2004" gives day 15, month "MAR" and year 2004. The day must
    // be 1 to 31 and the year 1 to 9999.
    std::size_t d1 = date->find('-');
    std::size_t d2 = d1 == std::string_view::npos ? d1 : date->find('-', d1 + 1);
    if (d2 == std::string_view::npos)
        return false;
    std::string_view day = date->substr(0, d1), month = date->substr(d1 + 1, d2 - d1 - 1),
                     year = date->substr(d2 + 1);
    if (!is_numeric(day) || to_int64(day) < 1 || to_int64(day) > 31 || month.size() > 14 ||
        !is_numeric(year) || to_int64(year) == 0 || to_int64(year) > 9999)
        return false;
    auto m = month_number(month, ctx.text);
    if (!m)
        return false;
    e.day = static_cast<int>(to_int64(day));
    e.month = *m;
    e.year = static_cast<int>(to_int64(year));
    e.has_date = true;

    auto owner = t.next();
    // A token with a ':' after its first character is a time: "13:45:12" gives 13:45 and the
    // seconds are dropped. The owner then follows, and a bad time rejects the line.
    if (owner && owner->find(':') != std::string_view::npos && owner->find(':') > 0) {
        std::size_t colon = owner->find(':');
        std::string_view h = owner->substr(0, colon);
        std::string_view mi = owner->substr(colon + 1);
        mi = mi.substr(0, mi.find(':'));
        if (!is_numeric(h) || !is_numeric(mi) || to_int64(h) > 23 || to_int64(mi) > 59)
            return false;
        e.hour = static_cast<int>(to_int64(h));
        e.minute = static_cast<int>(to_int64(mi));
        e.has_time = true;
        owner = t.next();
    }
    if (owner)
        e.owner_group = decode_text(strip(*owner, '[', ']'), ctx.text.code_page());
    if (auto perms = t.rest())
        e.permissions = decode_text(strip(*perms, '(', ')'), ctx.text.code_page());
    // parse_line ORs this into the server type, so add_entry switches to version handling for this
    // and later entries.
    ctx.reported_type |= server_type_bits::vms;
    return true;
}

}  // namespace ftp::listing
