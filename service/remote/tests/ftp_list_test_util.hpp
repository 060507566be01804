/*
 * Runs the listing parser the way the tests need it: parse_chunks hands each chunk in order to one
 * CFtpListResult, using test_now as its clock, and then takes its entries; parse does the same for
 * a single chunk. use_utc pins the time zone, and the PrintTo overload in ftp lets gtest show a
 * listing_entry in failure messages.
 */
#pragma once
// Helpers shared by the listing parser tests.

#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "platform/codepage.hpp"
#include "service/remote/ftp_list_result.hpp"

namespace ftp::test {

// 2026-12-12 12:00:00 UTC: years left out of a line are inferred from this day.
inline constexpr std::time_t test_now = 1797076800;

inline void use_utc()
{
    setenv("TZ", "UTC0", 1);
    tzset();
}

// Defaults used by most cases: code page 949, an empty server record and no flag pointer; a test
// overrides only what its layout needs.
struct parse_options {
    int code_page = 949;
    server_record server{};
    bool* utf8_flag = nullptr;
};

// Several chunks let a test split one line across add_data calls, as separate packets would.
inline std::vector<listing_entry> parse_chunks(const std::vector<std::string>& chunks,
                                               const parse_options& o = {})
{
    CFtpListResult p(o.server, o.utf8_flag, test_now);
    p.code_page = o.code_page;
    for (const auto& c : chunks)
        p.add_data(c);
    return p.get_list(test_now);
}

inline std::vector<listing_entry> parse(const std::string& text, const parse_options& o = {})
{
    return parse_chunks({text}, o);
}

inline std::string utf8(const std::u16string& s) { return platform::utf16_to_utf8(s); }

}  // namespace ftp::test

namespace ftp {
inline void PrintTo(const listing_entry& e, std::ostream* os)
{
    *os << "{name=\"" << test::utf8(e.name) << "\" size=" << e.size << " folder=" << e.is_folder
        << " link=" << e.is_link << " date=" << e.year << "-" << e.month << "-" << e.day
        << " has_date=" << e.has_date << " time=" << e.hour << ":" << e.minute
        << " has_time=" << e.has_time << " owner=\"" << test::utf8(e.owner_group) << "\" perms=\""
        << test::utf8(e.permissions) << "\" target=\"" << test::utf8(e.link_target) << "\"}";
}
}  // namespace ftp
