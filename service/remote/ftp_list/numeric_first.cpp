// Layouts that begin with a number:
//   100644 1 0 1234 1079357400 name              (mode, two numbers, size, seconds since 1970)
//   0   DIR   12-16-98   14:32  Desktop         (size, words, date, time, name [<DIR>])
//   1234 Mar 15, 2004 13:30 name/                (size, month, day, year, time, name)
#include <string>

#include "service/remote/ftp_list/dates.hpp"
#include "service/remote/ftp_list/layouts.hpp"
#include "service/remote/ftp_list/tokens.hpp"

namespace ftp::listing {

namespace {

// A second mode byte of '4' marks a folder, as in "040755". The caller already read the second
// number, so the token skipped here is the third. In "100644 1 0 1234 1079357400 name" that is
// "0"; 1234 is then the size and 1079357400 the seconds since 1970.
bool parse_mode_first(std::string_view mode, tokenizer& t, line_context& ctx)
{
    listing_entry& e = ctx.entry;
    e.permissions = ctx.text.decode(mode, false);
    e.is_folder = mode.size() > 1 && mode[1] == '4';
    auto skipped = t.next();
    auto size = t.next();
    auto seconds = t.next();
    if (!skipped || !size || !seconds || !is_numeric(*size) || !is_numeric(*seconds))
        return false;
    e.size = parse_size(*size).value_or(0);
    set_local_time(e, parse_size(*seconds).value_or(0));
    auto name = t.rest();
    if (!name)
        return false;
    e.name = ctx.text.decode(*name, true);
    return true;
}

bool iequals(std::string_view a, std::string_view b)
{
    return ascii_lower(a) == ascii_lower(b);
}

// Words are passed over up to the first token containing '-', and "dir" or "DIR" among them marks
// a folder. That token must be a short date. Hour and minute are not range checked, only clamped
// to int32.
bool parse_dated(std::string_view second, tokenizer& t, line_context& ctx)
{
    listing_entry& e = ctx.entry;
    std::optional<std::string_view> tok = second;
    while (tok && tok->find('-') == std::string_view::npos) {
        if (*tok == "dir" || *tok == "DIR")
            e.is_folder = true;
        tok = t.next();
    }
    if (!tok || !parse_short_date(*tok, e, ctx.text))
        return false;
    auto time = t.next();
    if (!time)
        return false;
    std::size_t colon = time->find(':');
    if (colon == std::string_view::npos)
        return false;
    e.hour = clamp_int32(to_int64(time->substr(0, colon)));
    e.minute = clamp_int32(to_int64(time->substr(colon + 1)));
    e.has_time = true;
    // A date that left the year at 0 gets one inferred from today's date.
    if (e.year == 0)
        e.year = infer_year(ctx.today, e.month, e.day);
    auto name = t.rest();
    if (!name)
        return false;
    std::string_view n = *name;
    // A trailing "<DIR>" in any case needs at least two bytes before it, so "Desktop <DIR>"
    // becomes the folder "Desktop".
    if (n.size() > 6 && iequals(n.substr(n.size() - 5), "<DIR>")) {
        n.remove_suffix(5);
        while (!n.empty() && is_blank(n.back()))
            n.remove_suffix(1);
        e.is_folder = true;
    }
    if (n.empty())
        return false;
    e.name = ctx.text.decode(n, true);
    return true;
}

// Years 0-49 mean 2000-2049 and years 50-999 gain 1900, so "04" gives 2004 and "98" gives 1998.
// Hours up to 24 and minutes up to 59 are accepted.
bool parse_month_word(int month, tokenizer& t, line_context& ctx)
{
    listing_entry& e = ctx.entry;
    auto day = t.next();
    auto year = t.next();
    auto time = t.next();
    if (!day || !year || !time)
        return false;
    std::string_view d = *day;
    if (!d.empty() && d.back() == ',')
        d.remove_suffix(1);
    if (!is_numeric(d) || to_int64(d) < 1 || to_int64(d) > 31 || !is_numeric(*year))
        return false;
    std::uint64_t y = to_int64(*year);
    if (y > 9999)
        return false;
    if (y < 50)
        y += 2000;
    else if (y < 1000)
        y += 1900;
    std::size_t colon = time->find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view h = time->substr(0, colon), mi = time->substr(colon + 1);
    if (!is_numeric(h) || !is_numeric(mi) || to_int64(h) > 24 || to_int64(mi) > 59)
        return false;
    e.month = month;
    e.day = static_cast<int>(to_int64(d));
    e.year = static_cast<int>(y);
    e.hour = static_cast<int>(to_int64(h));
    e.minute = static_cast<int>(to_int64(mi));
    e.has_date = e.has_time = true;
    auto name = t.rest();
    if (!name)
        return false;
    std::string_view n = *name;
    // A trailing '/' or '\' marks a folder and is cut off, but a one-byte name keeps it.
    if (n.size() >= 2 && (n.back() == '\\' || n.back() == '/')) {
        n.remove_suffix(1);
        e.is_folder = true;
    }
    e.name = ctx.text.decode(n, true);
    return true;
}

}  // namespace

// A numeric second token selects the mode-first layout. Otherwise the first number is the size,
// and a second token of at most 14 bytes that is a month word selects the month-day-year layout.
// Any other second token goes to the dated layout.
bool parse_numeric_first(std::string_view line, line_context& ctx)
{
    tokenizer t(line);
    auto first = t.next();
    if (!first || starts_like_unix(*first) || !is_numeric(*first))
        return false;
    auto second = t.next();
    if (!second)
        return false;
    if (is_numeric(*second))
        return parse_mode_first(*first, t, ctx);
    ctx.entry.size = parse_size(*first).value_or(0);
    if (second->size() <= 14)
        if (auto month = month_number(*second, ctx.text))
            return parse_month_word(*month, t, ctx);
    return parse_dated(*second, t, ctx);
}

}  // namespace ftp::listing
