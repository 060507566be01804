// Members of an MVS partitioned data set:
//   Name     VV.MM   Created    Changed    Time  Size Init Mod Id
//   MEMBER1  01.03   2004/03/12 2004/03/15 13:22 47   47   0   USER
#include "service/remote/ftp_list/dates.hpp"
#include "service/remote/ftp_list/layouts.hpp"
#include "service/remote/ftp_list/tokens.hpp"

namespace ftp::listing {

bool parse_mvs_member(std::string_view line, line_context& ctx)
{
    listing_entry& e = ctx.entry;
    tokenizer t(line);
    auto name = t.next();
    auto version = t.next();
    auto created = t.next();
    auto changed = t.next();
    // The created column only has to be present. The date comes from the changed column, and the
    // time from the token after it.
    if (!name || !version || !created || !changed || !parse_short_date(*changed, e, ctx.text))
        return false;
    auto time = t.next();
    if (!time || !parse_short_time(*time, e))
        return false;
    auto size = t.next();
    auto init = t.next();
    auto modified = t.next();
    // A further token (the id) must follow the three numbers. The name is decoded with is_name
    // false, so it never clears the UTF-8 flag.
    if (!size || !init || !modified || !is_numeric(*size) || !is_numeric(*init) ||
        !is_numeric(*modified) || !t.next())
        return false;
    e.size = parse_size(*size).value_or(0);
    e.name = ctx.text.decode(*name, false);
    return true;
}

}  // namespace ftp::listing
