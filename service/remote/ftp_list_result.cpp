/*
 * Feeds listing bytes through a line reader, tries each complete line against the listing layouts
 * in order, and keeps the entry of the first layout that accepts it. add_data parses lines as they
 * arrive; get_list parses the last line and hands over everything; take_entries hands entries over
 * early. A line no layout accepts is held back and tried again joined to the next line. Once a
 * layout reports a VMS server, add_entry keeps one entry per name, the one with the highest
 * version, using versions_ and by_name_, which index into entries_.
 */
#include "service/remote/ftp_list_result.hpp"

#include <chrono>

#include "service/remote/ftp_list/layouts.hpp"
#include "service/remote/ftp_list/text.hpp"

namespace ftp {

namespace {

// Shifts a date and time written in the server's zone by whole minutes.
void shift_minutes(listing_entry& e, std::int32_t minutes)
{
    using namespace std::chrono;
    // An impossible date such as February 30 is left unshifted.
    year_month_day ymd{year{e.year}, month{static_cast<unsigned>(e.month)},
                       day{static_cast<unsigned>(e.day)}};
    if (!ymd.ok())
        return;
    // The offset may be negative. Flooring to whole days handles crossing midnight: 2004-03-01
    // 00:10 shifted by -30 gives 2004-02-29 23:40.
    auto t = sys_days{ymd} + hours{e.hour} + std::chrono::minutes{e.minute} +
             std::chrono::minutes{minutes};
    auto d = floor<days>(t);
    year_month_day shifted{d};
    hh_mm_ss<std::chrono::minutes> hm{floor<std::chrono::minutes>(t - d)};
    e.year = static_cast<int>(shifted.year());
    e.month = static_cast<int>(static_cast<unsigned>(shifted.month()));
    e.day = static_cast<int>(static_cast<unsigned>(shifted.day()));
    e.hour = static_cast<int>(hm.hours().count());
    e.minute = static_cast<int>(hm.minutes().count());
}

// Names that would leave their folder or cut a path short are not entries.
bool usable_name(const std::u16string& name)
{
    // Also rejects names holding '/' or an embedded NUL.
    return !name.empty() && name != u"." && name != u".." &&
           name.find_first_of(std::u16string_view(u"/\0", 2)) == std::u16string::npos;
}

}  // namespace

CFtpListResult::CFtpListResult(const server_record& server, bool* utf8_flag, std::time_t now)
    : server_(server), utf8_flag_(utf8_flag), created_at_(now)
{
    // The local calendar day, handed to each layout so it can infer the year of a line that shows
    // a time instead.
    localtime_r(&now, &today_);
    working_.listed_at = now;
}

void CFtpListResult::add_data(std::string data)
{
    if (data.empty())
        return;
    reader_.append(std::move(data));
    parse_lines(false);
}

std::vector<listing_entry> CFtpListResult::get_list(std::int64_t time_stamp)
{
    parse_lines(true);
    // by_name_ holds indexes into entries_, so it is cleared together with entries_.
    std::vector<listing_entry> out = std::move(entries_);
    entries_.clear();
    versions_.clear();
    by_name_.clear();
    for (auto& e : out)
        e.listed_at = time_stamp;
    return out;
}

std::vector<listing_entry> CFtpListResult::take_entries()
{
    // A later line with a higher version may still replace a VMS entry, so nothing is handed over
    // early.
    if ((server_.server_type & server_type_bits::vms) != 0)
        return {};
    std::vector<listing_entry> out = std::move(entries_);
    entries_.clear();
    versions_.clear();
    return out;
}

void CFtpListResult::parse_lines(bool final)
{
    while (auto line = reader_.next(final))
        take_line(*line);
}

void CFtpListResult::take_line(const std::string& line)
{
    // A line no layout accepts may be the first half of a name the server wrapped.
    if (parse_line(line)) {
        pending_line_.reset();
        return;
    }
    // Only one line is held. If the joined text also fails, the current line replaces the held one
    // and the older line is dropped.
    if (pending_line_ && parse_line(*pending_line_ + " " + line)) {
        pending_line_.reset();
        return;
    }
    pending_line_ = line;
}

bool CFtpListResult::parse_line(const std::string& line)
{
    listing::text_codec text(code_page, utf8_flag_, server_.utf8_mode);
    for (auto layout : listing::all_layouts) {
        // Every layout starts from an empty entry, so no field leaks from another line.
        working_ = listing_entry{};
        working_.listed_at = created_at_;
        listing::line_context ctx{working_, text, today_, server_.server_type};
        if (layout(line, ctx)) {
            // Bits a layout reports stay in server_ and affect every later line and add_entry.
            server_.server_type |= ctx.reported_type;
            add_entry(working_);
            return true;
        }
    }
    return false;
}

void CFtpListResult::add_entry(listing_entry entry)
{
    // Only entries with both a date and a time are shifted; a date alone is not moved.
    if (server_.time_zone_offset != 0 && entry.has_date && entry.has_time)
        shift_minutes(entry, server_.time_zone_offset);
    if ((server_.server_type & server_type_bits::vms) == 0) {
        if (!usable_name(entry.name))
            return;
        entry.lower_name = listing::to_lower(entry.name);
        entries_.push_back(std::move(entry));
        versions_.push_back(0);
        return;
    }
    // VMS keeps every version of a file; the listing shows the newest one.
    std::size_t semi = entry.name.rfind(u';');
    // A ';' at the start, or with nothing after it, rejects the entry.
    if (semi == std::u16string::npos || semi == 0 || semi + 1 >= entry.name.size())
        return;
    std::int32_t version = 0;
    // The version is the leading digits after the ';': "FILE.TXT;3" gives 3, and the first
    // non-digit ends it.
    for (char16_t c : entry.name.substr(semi + 1)) {
        if (c < u'0' || c > u'9')
            break;
        version = version > 214748363 ? INT32_MAX : version * 10 + (c - u'0');
    }
    entry.name.resize(semi);
    if (!usable_name(entry.name))
        return;
    entry.lower_name = listing::to_lower(entry.name);
    // The first entry with a name records its index. A later one replaces it only with a strictly
    // higher version, so with equal versions the first one stays.
    auto [it, inserted] = by_name_.try_emplace(entry.name, entries_.size());
    if (inserted) {
        entries_.push_back(std::move(entry));
        versions_.push_back(version);
    } else if (version > versions_[it->second]) {
        entries_[it->second] = std::move(entry);
        versions_[it->second] = version;
    }
}

}  // namespace ftp
