// Name first, then size, date, a word ending in '.', and the time:
//   name 1234 15.03.2004 Mon. 13:30
#include "service/remote/ftp_list/dates.hpp"
#include "service/remote/ftp_list/layouts.hpp"
#include "service/remote/ftp_list/tokens.hpp"

namespace ftp::listing {

bool parse_name_size(std::string_view line, line_context& ctx)
{
    listing_entry& e = ctx.entry;
    tokenizer t(line);
    auto name = t.next();
    auto size = t.next();
    if (!name || !size || !is_numeric(*size))
        return false;
    auto date = t.next();
    if (!date || !parse_short_date(*date, e, ctx.text))
        return false;
    auto word = t.next();
    // The fourth token only has to end in '.', like a weekday such as "Mon."; it is checked
    // against no list of words.
    if (!word || word->back() != '.')
        return false;
    auto time = t.next();
    if (!time || !parse_short_time(*time, e))
        return false;
    e.size = parse_size(*size).value_or(0);
    e.is_link = false;
    // The name is one token decoded with is_name false, so a non-UTF-8 name here never clears the
    // UTF-8 flag.
    e.name = ctx.text.decode(*name, false);
    return true;
}

}  // namespace ftp::listing
