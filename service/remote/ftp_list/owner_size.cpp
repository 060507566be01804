// Owner first, then size, date, time, one more word and the name ("/" at the end: a folder):
//   user 1234 2004/03/15 13:30 x name/
#include "service/remote/ftp_list/dates.hpp"
#include "service/remote/ftp_list/layouts.hpp"
#include "service/remote/ftp_list/tokens.hpp"

namespace ftp::listing {

bool parse_owner_size(std::string_view line, line_context& ctx)
{
    listing_entry& e = ctx.entry;
    tokenizer t(line);
    auto owner = t.next();
    auto size = t.next();
    if (!owner || !size || !is_numeric(*size))
        return false;
    auto date = t.next();
    if (!date || !parse_short_date(*date, e, ctx.text))
        return false;
    auto time = t.next();
    if (!time || !parse_short_time(*time, e) || !t.next())
        return false;
    auto name = t.rest();
    if (!name)
        return false;
    std::string_view n = *name;
    if (n.back() == '/') {
        if (n.size() == 1)
            return false;
        n.remove_suffix(1);
        e.is_folder = true;
    }
    ctx.text.append_word(e.owner_group, *owner);
    e.size = parse_size(*size).value_or(0);
    e.name = ctx.text.decode(n, true);
    return true;
}

}  // namespace ftp::listing
