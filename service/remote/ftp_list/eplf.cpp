// EPLF: "+" facts separated by ',', a tab, the name.
//   +i8388621.48594,m825718503,r,s280,<TAB>djb.html
#include "service/remote/ftp_list/dates.hpp"
#include "service/remote/ftp_list/layouts.hpp"
#include "service/remote/ftp_list/tokens.hpp"

namespace ftp::listing {

bool parse_eplf(std::string_view line, line_context& ctx)
{
    listing_entry& e = ctx.entry;
    // A line counts as EPLF only when it starts with '+' and has a tab with at least one byte
    // after it.
    if (line.empty() || line.front() != '+')
        return false;
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab + 1 >= line.size())
        return false;
    e.size = listing_entry::unknown_size;
    e.is_link = false;
    std::string_view facts = line.substr(1, tab - 1);
    while (!facts.empty()) {
        std::size_t comma = facts.find(',');
        std::string_view fact = facts.substr(0, comma);
        // The last fact has no comma after it, so the remaining facts become empty and the loop
        // ends.
        facts = comma == std::string_view::npos ? std::string_view{} : facts.substr(comma + 1);
        if (fact == "/") {
            e.is_folder = true;
        } else if (fact.size() > 1 && fact.front() == 's' && is_numeric(fact.substr(1))) {
            // Only "/", "s" with digits and "m" with digits are used. Other facts such as "r" or
            // "i8388621.48594" are skipped, and without an "s" fact the size stays unknown.
            e.size = parse_size(fact.substr(1)).value_or(0);
        } else if (fact.size() > 1 && fact.front() == 'm' && is_numeric(fact.substr(1))) {
            set_local_time(e, parse_size(fact.substr(1)).value_or(0));
        }
    }
    // The drive's code page, as for every other layout.
    e.name = ctx.text.decode(line.substr(tab + 1), true);
    return true;
}

}  // namespace ftp::listing
