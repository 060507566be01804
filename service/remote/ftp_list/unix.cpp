// UNIX long listing and its variants:
//   drwxr-xr-x   2 user group 4096 Mar  3 12:30 docs
//   -rw-r--r-- 1 owner 12345 Mar 3 2004 x            (no group)
//   drwxrwxrwx folder 2 May 10 1996 network          (Macintosh folder line)
//   d [R----F--] supervisor 512 Jan 16 18:53 login    (one-letter type, no link count or owner)
//   -rw-r--r-- 1 user group1024 Mar 3 2004 x         (group glued to the size)
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "service/remote/ftp_list/dates.hpp"
#include "service/remote/ftp_list/layouts.hpp"
#include "service/remote/ftp_list/tokens.hpp"

namespace ftp::listing {

namespace {

bool ends_with_digit(std::string_view s) { return !s.empty() && is_digit(s.back()); }

// Digits followed by a byte of 128 or more (an Asian day or month sign): the digits.
std::optional<std::string_view> digits_before_sign(std::string_view s)
{
    std::size_t p = 0;
    while (p < s.size() && is_digit(s[p]))
        ++p;
    if (p == 0 || p == s.size() || !is_high(s[p]))
        return std::nullopt;
    return s.substr(0, p);
}

void trim_trailing(std::string_view& s, std::string_view chars)
{
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos)
        s.remove_suffix(1);
}

struct owner_words {
    listing_entry& e;
    const text_codec& text;
    void add(std::string_view w) { text.append_word(e.owner_group, w); }
};

// Step over the owner words and find the size; returns the first date token when it was already
// read, or an empty optional when the date starts with the next token.
bool read_size(tokenizer& t, line_context& ctx, bool mac_folder,
               std::optional<std::string_view>& date_token)
{
    listing_entry& e = ctx.entry;
    owner_words owner{e, ctx.text};
    auto a = t.next();
    auto b = t.next();
    if (!a || !b)
        return false;
    std::vector<std::string_view> skipped;  // earlier B tokens, owner words in line order
    for (;;) {
        // A signed number stands where the size goes: the size is unknown, and its digits are
        // not a size glued to an owner word.
        if (is_signed_number(*b)) {
            e.size = listing_entry::unknown_size;
            owner.add(*a);
            for (auto w : skipped)
                owner.add(w);
            return true;
        }
        if (auto size = parse_size(*b)) {
            e.size = *size;
            owner.add(*a);
            for (auto w : skipped)
                owner.add(w);
            return true;
        }
        if (is_numeric(*a)) {
            e.size = parse_size(*a).value_or(0);
            date_token = *b;
            if (mac_folder && !e.owner_group.empty())
                e.owner_group = u"folder " + e.owner_group;
            return true;
        }
        bool a_digit = ends_with_digit(*a);
        bool prev_digit = !skipped.empty() && ends_with_digit(skipped.back());
        if ((a_digit || prev_digit) && month_number(*b, ctx.text)) {
            // A word ends in the size ("group1024"). Without a digit at the end of A, the token
            // before the month holds it and A is a plain owner word.
            std::vector<std::string_view> before, after;
            std::string_view holder;
            if (a_digit) {
                holder = *a;
                after = skipped;
            } else {
                before.push_back(*a);
                before.insert(before.end(), skipped.begin(), skipped.end() - 1);
                holder = skipped.back();
            }
            for (auto w : before)
                owner.add(w);
            std::size_t in_b = trailing_digits(*b);
            if (in_b != std::string_view::npos) {
                owner.add(holder);
                for (auto w : after)
                    owner.add(w);
                owner.add(b->substr(0, in_b));
                e.size = parse_size(b->substr(in_b)).value_or(0);
                return true;
            }
            std::size_t in_holder = trailing_digits(holder);
            if (in_holder == std::string_view::npos)
                return false;
            owner.add(holder.substr(0, in_holder));
            for (auto w : after)
                owner.add(w);
            e.size = parse_size(holder.substr(in_holder)).value_or(0);
            date_token = *b;
            return true;
        }
        skipped.push_back(*b);
        b = t.next();
        if (!b)
            return false;
    }
}

}  // namespace

bool parse_unix(std::string_view line, line_context& ctx)
{
    listing_entry& e = ctx.entry;
    const text_codec& text = ctx.text;
    tokenizer t(line);

    auto perm = t.next();
    if (!perm || !starts_like_unix(*perm))
        return false;
    e.permissions = text.decode(*perm, false);
    char type = perm->front();
    e.is_folder = type == 'd' || type == 'l';
    e.is_link = type == 'l';

    bool mac_folder = false;
    if (perm->size() == 1) {
        auto more = t.next();
        if (!more)
            return false;
        text.append_word(e.permissions, *more);
    } else {
        auto tok = t.next();
        if (!tok)
            return false;
        if (*tok == "folder" && e.is_folder) {
            mac_folder = true;
        } else if (is_numeric(*tok)) {
            auto owner = t.next();
            if (!owner)
                return false;
            text.append_word(e.owner_group, *owner);
        } else {
            text.append_word(e.owner_group, *tok);
            std::string_view kind = perm->size() > 3 ? perm->substr(3, 3) : std::string_view{};
            if (kind == "FTP" || kind == "FTS" || kind == "TCP") {
                auto second = t.next();
                if (!second)
                    return false;
                text.append_word(e.owner_group, *second);
            }
        }
    }

    std::optional<std::string_view> date_token;
    if (!read_size(t, ctx, mac_folder, date_token))
        return false;

    // Date: "Mar 3", "3 Mar", "03-15", "2004-03-15", "15-03-2004", "15/03/2004".
    if (!date_token)
        date_token = t.next();
    if (!date_token)
        return false;
    std::string_view d = *date_token;
    std::string_view month_text, day_text;
    std::uint64_t year = 0;
    bool day_comma = false;
    char sep = d.find('-') != std::string_view::npos   ? '-'
               : d.find('/') != std::string_view::npos ? '/'
                                                       : '\0';
    if (sep != '\0') {
        std::size_t s1 = d.find(sep);
        std::size_t s2 = d.find(sep, s1 + 1);
        if (s2 == std::string_view::npos) {
            month_text = d.substr(0, s1);
            day_text = d.substr(s1 + 1);
        } else {
            if (d.find(sep, s2 + 1) != std::string_view::npos)
                return false;
            std::string_view p1 = d.substr(0, s1), p3 = d.substr(s2 + 1);
            month_text = d.substr(s1 + 1, s2 - s1 - 1);
            if (p1.size() == 4) {
                year = to_int64(p1);
                day_text = p3;
            } else {
                if ((sep == '/' && p1.size() != 2) || (sep == '-' && p1.empty()))
                    return false;
                year = to_int64(p3);
                day_text = p1;
            }
            if (to_int64(month_text) > 12)
                std::swap(month_text, day_text);
        }
    } else {
        month_text = d;
        auto day_tok = t.next();
        if (!day_tok)
            return false;
        day_text = *day_tok;
        if (!day_text.empty() && day_text.back() == ',') {
            day_text.remove_suffix(1);
            day_comma = true;
        }
        if (!day_text.empty() && (day_text.back() == '.' || day_text.back() == ',')) {
            trim_trailing(day_text, ".,");
            day_comma = false;
        }
        if (auto digits = digits_before_sign(day_text))
            day_text = *digits;
    }
    if (!is_numeric(day_text))
        std::swap(day_text, month_text);

    trim_trailing(month_text, ".,");
    bool year_first = false;
    if (to_int64(month_text) > 1000) {
        year = to_int64(month_text);
        std::uint64_t m = to_int64(day_text);
        if (m < 1 || m > 12)
            return false;
        e.month = static_cast<int>(m);
        year_first = true;
    } else {
        if (auto m = month_number(month_text, text)) {
            e.month = *m;
        } else if (auto digits = digits_before_sign(month_text); digits && to_int64(*digits) >= 1 &&
                                                                  to_int64(*digits) <= 12) {
            e.month = static_cast<int>(to_int64(*digits));
        } else {
            return false;
        }
        std::uint64_t dv = to_int64(day_text);
        if (dv < 1 || dv > 31)
            return false;
        e.day = static_cast<int>(dv);
    }

    // Year, or the time of a recent file.
    auto tok = t.next();
    if (!tok)
        return false;
    std::size_t time_sep = tok->find_first_of(":.-");
    if (time_sep != std::string_view::npos) {
        if (year_first)
            return false;  // the day never came
        e.hour = clamp_int32(to_int64(tok->substr(0, time_sep)));
        e.minute = clamp_int32(to_int64(tok->substr(time_sep + 1)));
        e.has_time = true;
        if (year == 0)
            year = static_cast<std::uint64_t>(infer_year(ctx.today, e.month, e.day));
    } else if (year_first) {
        std::uint64_t dv = to_int64(*tok);
        if (dv < 1 || dv > 31)
            return false;
        e.day = static_cast<int>(dv);
    } else if (year == 0) {
        year = to_int64(*tok);
        e.has_time = false;
    } else {
        t.seek(static_cast<std::size_t>(tok->data() - line.data()));  // part of the name
    }
    if (year == 0)
        return false;
    e.year = clamp_int32(year);

    // "Mar 3, 2004 12:30"
    if (day_comma) {
        std::size_t before = t.position();
        auto tm = t.next();
        if (tm && tm->size() == 5 && is_digit((*tm)[0]) && is_digit((*tm)[1]) && (*tm)[2] == ':' &&
            is_digit((*tm)[3]) && is_digit((*tm)[4]) && to_int64(tm->substr(0, 2)) <= 23 &&
            to_int64(tm->substr(3)) <= 59) {
            e.hour = static_cast<int>(to_int64(tm->substr(0, 2)));
            e.minute = static_cast<int>(to_int64(tm->substr(3)));
            e.has_time = true;
        } else {
            t.seek(before);
        }
    }

    // A full mode column is the ls layout: one blank before the name, so leading blanks of a
    // name survive. Other variants pad the name column and lose them.
    auto name = perm->size() >= 10 ? t.rest_after_one_blank() : t.rest();
    if (!name)
        return false;
    std::string_view n = *name;
    if (e.is_link) {
        std::size_t arrow = n.find(" -> ");
        if (arrow != std::string_view::npos) {
            e.link_target = text.decode(n.substr(arrow + 4), false);
            n = n.substr(0, arrow);
        }
    }
    if (!n.empty() && (n.back() == '*' || n.back() == '/' || n.back() == '|'))
        n.remove_suffix(1);
    if (n.empty())
        return false;
    e.name = text.decode(n, true);
    e.has_date = true;
    return true;
}

}  // namespace ftp::listing
