// DOS and IIS listings:
//   03-15-04  01:30PM  <DIR>  docs
//   12-01-99  12:15AM  1,234 file.txt
#include <string>

#include "service/remote/ftp_list/dates.hpp"
#include "service/remote/ftp_list/layouts.hpp"
#include "service/remote/ftp_list/tokens.hpp"

namespace ftp::listing {

// A date token that starts like a UNIX permission text or is all digits is refused, so lines of
// those layouts are not taken as DOS ones.
bool parse_dos(std::string_view line, line_context& ctx)
{
    listing_entry& e = ctx.entry;
    tokenizer t(line);
    auto date = t.next();
    if (!date || starts_like_unix(*date) || is_numeric(*date) || !parse_short_date(*date, e, ctx.text))
        return false;
    auto time = t.next();
    if (!time || !parse_short_time(*time, e))
        return false;
    auto size = t.next();
    if (!size)
        return false;
    if (*size == "<DIR>") {
        e.is_folder = true;
        e.size = -1;
    } else {
        // Thousands separators are dropped before the digit check, so "1,234" gives 1234, while a
        // size such as "1.5K" refuses the line.
        std::string digits;
        for (char c : *size)
            if (c != ',')
                digits.push_back(c);
        auto bytes = is_numeric(digits) ? parse_size(digits) : std::nullopt;
        if (!bytes)
            return false;
        e.size = *bytes;
    }
    // The name is the rest of the line, with its inner blanks kept.
    auto name = t.rest();
    if (!name)
        return false;
    e.name = ctx.text.decode(*name, true);
    return true;
}

}  // namespace ftp::listing
