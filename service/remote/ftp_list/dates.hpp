#pragma once
// Month words, short dates and times as listing lines write them.

#include <ctime>
#include <cstdint>
#include <optional>
#include <string_view>

#include "service/remote/ftp_list/text.hpp"
#include "service/remote/ftp_listing_entry.hpp"

namespace ftp::listing {

// Month 1-12 of a month word in any of the known languages, looked up after lower-casing its
// bytes and decoding them with the code page.
std::optional<int> month_number(std::string_view word, const text_codec& text);

// Three fields separated by '.', '/' or '-' (day, month and year in the usual orders).
bool parse_short_date(std::string_view token, listing_entry& e, const text_codec& text);
// hour:minute with an optional AM/PM letter after the minutes.
bool parse_short_time(std::string_view token, listing_entry& e);

// The year of a date written without one: this year, or last year when the date lies more than
// about a day ahead of today.
int infer_year(const std::tm& today, int month, int day);
// Seconds since 1970 to the local calendar date and time.
void set_local_time(listing_entry& e, std::int64_t seconds);

}  // namespace ftp::listing
