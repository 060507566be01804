/*
 * Reads the date and time fields of FTP directory listings into a listing_entry: month names in
 * many spellings, numeric dates in three field orders, clock times with an optional AM/PM mark, a
 * year inferred for dates shown without one, and a seconds count turned into local time. Month
 * words are matched after lowering and decoding with the listing's code page, against a table
 * built once on first use.
 */
#include "service/remote/ftp_list/dates.hpp"

#include <string>
#include <unordered_map>

#include "service/remote/ftp_list/tokens.hpp"

namespace ftp::listing {

namespace {

using month_map = std::unordered_map<std::u16string, int>;

month_map build_month_table()
{
    month_map m;
    // Rows are padded with empty strings up to ten entries, and the loop skips these.
    const std::u16string words[12][10] = {
        {u"jan", u"j\u00e4n", u"janv", u"gen", u"ene", u"sty", u"jan1"},
        {u"feb", u"f\u00e9b", u"f\u00e9v", u"fev", u"f\u00e9vr", u"fevr", u"fbro", u"lut", u"feb2"},
        {u"mar", u"mrz", u"m\u00e4r", u"m\u00e4rz", u"mars", u"mrs", u"mzo", u"mrt", u"mar3"},
        {u"apr", u"avr", u"ab", u"abr", u"kwi", u"apr4"},
        {u"may", u"mai", u"mag", u"maj", u"mei", u"may5"},
        {u"jun", u"june", u"juni", u"juin", u"giu", u"cze", u"jun6"},
        {u"jul", u"july", u"juli", u"juil", u"jui", u"lug", u"lip", u"jul7"},
        {u"aug", u"ao\u00fb", u"ao\u00fbt", u"aout", u"ago", u"agto", u"sie", u"aug8"},
        {u"sep", u"sept", u"set", u"sbre", u"wrz", u"sep9", u"sept9"},
        {u"oct", u"okt", u"ott", u"obre", u"out", u"oct0", u"pa\u0178"},
        {u"nov", u"nbre", u"lis", u"nov1"},
        {u"dec", u"dez", u"d\u00e9c", u"dic", u"dbre", u"gru", u"dec2"},
    };
    // Cyrillic abbreviations as their single-byte codes, one character per byte.
    const char16_t cyrillic[12][4] = {
        u"\u00ff\u00ed\u00e2", u"\u00f4\u00e5\u00e2", u"\u00ec\u00e0\u00f0", u"\u00e0\u00ef\u00f0",
        u"\u00ec\u00e0\u00e9", u"\u00e8\u00fe\u00ed", u"\u00e8\u00fe\u00eb", u"\u00e0\u00e2\u00e3",
        u"\u00f1\u00e5\u00ed", u"\u00ee\u00ea\u00f2", u"\u00ed\u00ee\u00ff", u"\u00e4\u00e5\u00ea",
    };
    // The month number followed by an Asian month sign, one character per byte.
    const char16_t* const tails[] = {u"\u008c\u008e", u"\u00c6\u00d4", u"\u00bf\u00f9"};
    // Besides its words, each month gets its plain number ("3"), a zero-padded form below 10
    // ("03") and the number followed by each tail; emplace keeps the first month stored for any
    // key that is already present.
    for (int i = 0; i < 12; ++i) {
        int month = i + 1;
        for (const auto& w : words[i])
            if (!w.empty())
                m.emplace(w, month);
        m.emplace(cyrillic[i], month);
        std::u16string number;
        for (char c : std::to_string(month))
            number.push_back(static_cast<char16_t>(c));
        m.emplace(number, month);
        if (month < 10)
            m.emplace(u"0" + number, month);
        for (const char16_t* tail : tails)
            m.emplace(number + tail, month);
    }
    return m;
}

const month_map& months()
{
    // As a function-local static, the table is built once on the first call and then only read.
    static const month_map table = build_month_table();
    return table;
}

bool in_range(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return v >= lo && v <= hi; }

}  // namespace

std::optional<int> month_number(std::string_view word, const text_codec& text)
{
    if (word.empty())
        return std::nullopt;
    // The word is lowered and then decoded with the listing's code page, so the byte-for-character
    // keys of the table can match.
    auto it = months().find(decode_text(ascii_lower(word), text.code_page()));
    if (it == months().end())
        return std::nullopt;
    return it->second;
}

bool parse_short_date(std::string_view token, listing_entry& e, const text_codec& text)
{
    // A leading '-' is rejected, so a negative number or a dash field is never read as a date.
    if (token.empty() || token.front() == '-')
        return false;
    // Two separators from '.', '/' and '-' are needed and may differ; the third field runs to the
    // end of the token.
    std::size_t s1 = token.find_first_of("./-");
    if (s1 == std::string_view::npos)
        return false;
    std::size_t s2 = token.find_first_of("./-", s1 + 1);
    if (s2 == std::string_view::npos)
        return false;
    std::string_view f1 = token.substr(0, s1);
    std::string_view f2 = token.substr(s1 + 1, s2 - s1 - 1);
    std::string_view f3 = token.substr(s2 + 1);
    // The first field may be a month name, but the other two must be digits.
    if (f1.empty() || !is_numeric(f2) || !is_numeric(f3))
        return false;

    enum { year_first, day_first, month_first } order;
    int year = 0, month = 0, day = 0;
    if (is_numeric(f1)) {
        std::uint64_t v = to_int64(f1);
        if (v == 0)
            return false;
        // A four-digit first field is a year of 1900 or later, as in "2023-05-12"; other lengths
        // above two are rejected.
        if (f1.size() == 4) {
            if (v < 1900)
                return false;
            year = static_cast<int>(v);
            order = year_first;
        } else if (f1.size() <= 2) {
            // A '.' after the first field, or a value of 13 or more, makes it a day; so "12.05.23"
            // is read day first and "05/12/23" month first, and both give 12 May 2023.
            if (token[s1] == '.' || v >= 13) {
                if (v > 31)
                    return false;
                day = static_cast<int>(v);
                order = day_first;
            } else {
                month = static_cast<int>(v);
                order = month_first;
            }
        } else {
            return false;
        }
    } else {
        auto m = month_number(f1, text);
        if (!m)
            return false;
        month = *m;
        order = month_first;
    }

    std::uint64_t v2 = to_int64(f2), v3 = to_int64(f3);
    if (order == month_first) {
        if (!in_range(v2, 1, 31))
            return false;
        day = static_cast<int>(v2);
    } else {
        if (!in_range(v2, 1, 12))
            return false;
        month = static_cast<int>(v2);
    }
    if (order == year_first) {
        if (!in_range(v3, 1, 31))
            return false;
        day = static_cast<int>(v3);
    } else {
        // Short years are widened: a year below 50 gains 2000 ("23" gives 2023), and one below
        // 1000 gains 1900 ("99" gives 1999).
        if (v3 > 9999)
            return false;
        year = static_cast<int>(v3);
        if (year < 50)
            year += 2000;
        else if (year < 1000)
            year += 1900;
    }
    e.year = year;
    e.month = month;
    e.day = day;
    e.has_date = true;
    return true;
}

bool parse_short_time(std::string_view token, listing_entry& e)
{
    // has_time is set before any check, so it stays set even when the token is rejected.
    e.has_time = true;
    std::size_t colon = token.find(':');
    if (colon == 0 || colon == std::string_view::npos)
        return false;
    std::string_view h = token.substr(0, colon);
    if (!is_numeric(h))
        return false;
    std::size_t p = colon + 1;
    std::size_t mstart = p;
    // The minutes are the digits right after the colon; of what follows them, only the first
    // character is looked at, for an A or P mark.
    while (p < token.size() && is_digit(token[p]))
        ++p;
    if (p == mstart)
        return false;
    std::uint64_t hour = to_int64(h), minute = to_int64(token.substr(mstart, p - mstart));
    if (hour > 24 || minute > 59)
        return false;
    // For example, "11:30PM" gives 23:30 and "12:05am" gives 0:05; an hour of 12 with P, or of 13
    // or more with A, stays as written.
    if (p < token.size()) {
        char c = token[p];
        if ((c == 'P' || c == 'p') && hour < 12)
            hour += 12;
        else if ((c == 'A' || c == 'a') && hour == 12)
            hour = 0;
    }
    e.hour = static_cast<int>(hour);
    e.minute = static_cast<int>(minute);
    return true;
}

int infer_year(const std::tm& today, int month, int day)
{
    int year = today.tm_year + 1900;
    // Each date scores month*31+day, and one scoring above today's score plus one belongs to last
    // year. For example, on 5 March today scores 3*31+5+1 = 99: 20 December (392) gets last year,
    // while 6 March (99) gets this year.
    if ((today.tm_mon + 1) * 31 + today.tm_mday + 1 < month * 31 + day)
        --year;
    return year;
}

void set_local_time(listing_entry& e, std::int64_t seconds)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // e is left unchanged when the conversion fails or gives a year beyond the bound.
    if (localtime_r(&t, &tm) == nullptr || tm.tm_year > 1000000)
        return;
    e.year = tm.tm_year + 1900;
    e.month = tm.tm_mon + 1;
    e.day = tm.tm_mday;
    e.hour = tm.tm_hour;
    e.minute = tm.tm_min;
    e.has_date = true;
    e.has_time = true;
}

}  // namespace ftp::listing
