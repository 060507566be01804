// Each listing layout: real lines give the exact name, size, folder flag, date and time.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/remote/ftp_list/text.hpp"
#include "service/remote/ftp_list/tokens.hpp"
#include "service/remote/tests/ftp_list_test_util.hpp"
#include "tests/support/param_name.hpp"

namespace ftp::test {
namespace {

// The entry a case expects; when has_date is false the year, month and day are never compared, so
// the zeros those cases give are only placeholders, and an empty time means the entry must report
// no time.
struct want {
    std::u16string name;
    std::int64_t size;
    bool folder;
    int year, month, day;
    std::optional<std::pair<int, int>> time;  // hour, minute
    std::u16string owner = u"";
    bool link = false;
    std::u16string target = u"";
    bool has_date = true;
};

// One case: a label that becomes the test's name, the listing line without its line ending, the
// expected entry, and the code page and server type bits handed to the parser; most cases keep the
// defaults of the last two.
struct layout_case {
    const char* what;
    std::string line;
    want expect;
    int code_page = 949;
    std::uint32_t server_type = 0;
};

// gtest finds this overload by argument-dependent lookup, so a failing case is shown by its label
// and raw line instead of as a byte dump.
void PrintTo(const layout_case& c, std::ostream* os)
{
    *os << c.what << ": " << c.line;
}

class layout : public ::testing::TestWithParam<layout_case> {
protected:
    // The zone is pinned before every case, so the dates and times read from a line, and the year
    // inferred from test_now, don't depend on the machine's zone.
    void SetUp() override { use_utc(); }
};

// Each line is parsed on its own with CRLF appended, as a server would send it, and must give
// exactly one entry; listed_at must be test_now, the clock that parse hands to the parser.
TEST_P(layout, gives_the_entry_the_line_describes)
{
    const layout_case& c = GetParam();
    parse_options o;
    o.code_page = c.code_page;
    o.server.server_type = c.server_type;
    auto entries = parse(c.line + "\r\n", o);
    ASSERT_EQ(entries.size(), 1u) << c.line;
    const listing_entry& e = entries[0];
    const want& w = c.expect;
    // Prints the whole entry through ftp::PrintTo from the util header beside every failed
    // expectation below.
    SCOPED_TRACE(::testing::PrintToString(e));
    EXPECT_EQ(e.name, w.name);
    EXPECT_EQ(e.lower_name, listing::to_lower(w.name));
    EXPECT_EQ(e.size, w.size);
    EXPECT_EQ(e.is_folder, w.folder);
    EXPECT_EQ(e.is_link, w.link);
    EXPECT_EQ(e.link_target, w.target);
    EXPECT_EQ(e.owner_group, w.owner);
    EXPECT_EQ(e.has_date, w.has_date);
    // The date is compared only when the case expects one; has_time must match whether an hour and
    // minute are expected at all.
    if (w.has_date) {
        EXPECT_EQ(e.year, w.year);
        EXPECT_EQ(e.month, w.month);
        EXPECT_EQ(e.day, w.day);
    }
    EXPECT_EQ(e.has_time, w.time.has_value());
    if (w.time) {
        EXPECT_EQ(e.hour, w.time->first);
        EXPECT_EQ(e.minute, w.time->second);
    }
    EXPECT_EQ(e.listed_at, test_now);
}

using hm = std::pair<int, int>;

// Lines without a year take it from test_now: a month and day later than test_now's day fall in
// the year before, while the day right after it stays in test_now's year. Sizes are derived:
// "1.5K" is 1.5 × 1024 = 1536, the VMS "4/6" gives 4 × 512 = 2048 and "1" gives 512, and a typed
// server's "1A2B" and "10" are read as hexadecimal, 0x1A2B and 16. The -1 and -2 sizes are exactly
// what the parser must report for those folders.
const layout_case cases[] = {
    // UNIX
    {"unix folder with recent time", "drwxr-xr-x   2 user group 4096 Mar  3 12:30 docs",
     {u"docs", 4096, true, 2026, 3, 3, hm{12, 30}, u"user group"}},
    {"unix blanks inside the name", "-rw-r--r-- 1 user group 1024 Mar 3 2004 my file.txt",
     {u"my file.txt", 1024, false, 2004, 3, 3, {}, u"user group"}},
    {"unix symbolic link", "lrwxrwxrwx 1 u g 7 Jan 1 2004 link -> target",
     {u"link", 7, true, 2004, 1, 1, {}, u"u g", true, u"target"}},
    {"unix without group", "-rw-r--r-- 1 owner 12345 Mar 3 2004 x",
     {u"x", 12345, false, 2004, 3, 3, {}, u"owner"}},
    {"macintosh folder line", "drwxrwxrwx folder 2 May 10 1996 network",
     {u"network", 2, true, 1996, 5, 10, {}}},
    {"group glued to the size", "-rw-r--r-- 1 owner group12345 Mar 3 2004 x",
     {u"x", 12345, false, 2004, 3, 3, {}, u"owner group"}},
    {"korean month and day signs",
     "-rw-r--r-- 1 user group 100 3\xbf\xf9 15\xc0\xcf 2004 \xc7\xd1\xb1\xdb.txt",
     {u"\ud55c\uae00.txt", 100, false, 2004, 3, 15, {}, u"user group"}},
    {"negative size is unknown", "-rw-r--r-- 1 user group -1 Mar 3 2004 neg",
     {u"neg", listing_entry::unknown_size, false, 2004, 3, 3, {}, u"user group"}},
    {"signed size is unknown", "-rw-r--r-- 1 user group +17 Mar 3 2004 pos",
     {u"pos", listing_entry::unknown_size, false, 2004, 3, 3, {}, u"user group"}},
    {"size with a unit", "-rw-r--r-- 1 user group 1.5K Mar 3 2004 a",
     {u"a", 1536, false, 2004, 3, 3, {}, u"user group"}},
    {"iso date and time", "-rw-r--r-- 1 u g 10 2004-03-15 13:45 iso",
     {u"iso", 10, false, 2004, 3, 15, hm{13, 45}, u"u g"}},
    {"day before month", "-rw-r--r-- 1 u g 10 3 Mar 2004 dm",
     {u"dm", 10, false, 2004, 3, 3, {}, u"u g"}},
    {"day/month/year", "-rw-r--r-- 1 u g 10 15/03/2004 x y",
     {u"x y", 10, false, 2004, 3, 15, {}, u"u g"}},
    {"month-day then year", "-rw-r--r-- 1 u g 10 03-15 2004 md",
     {u"md", 10, false, 2004, 3, 15, {}, u"u g"}},
    {"comma after the day, then time", "-rw-r--r-- 1 u g 10 Mar 3, 2004 12:30 comma",
     {u"comma", 10, false, 2004, 3, 3, hm{12, 30}, u"u g"}},
    {"german month word", "-rw-r--r-- 1 u g 10 M\xe4r 3 2004 de",
     {u"de", 10, false, 2004, 3, 3, {}, u"u g"}, 1252},
    {"future date belongs to last year", "-rw-r--r-- 1 u g 10 Dec 25 10:00 xmas",
     {u"xmas", 10, false, 2025, 12, 25, hm{10, 0}, u"u g"}},
    {"tomorrow is still this year", "-rw-r--r-- 1 u g 10 Dec 13 10:00 soon",
     {u"soon", 10, false, 2026, 12, 13, hm{10, 0}, u"u g"}},
    {"one-letter type (Novell)", "d [R----F--] supervisor            512       Jan 16 18:53    login",
     {u"login", 512, true, 2026, 1, 16, hm{18, 53}, u"supervisor"}},
    {"leading blanks of a name are kept", "-rw-r--r--    1 0        0               5 Mar 03 12:30   two",
     {u"  two", 5, false, 2026, 3, 3, hm{12, 30}, u"0 0"}},
    {"arrow in a plain file's name", "-rw-r--r-- 1 u g 3 Mar 3 2004 a -> b",
     {u"a -> b", 3, false, 2004, 3, 3, {}, u"u g"}},
    {"size beyond 32 bits", "-rw-r--r-- 1 u g 9876543210123 Mar 3 2004 big",
     {u"big", 9876543210123, false, 2004, 3, 3, {}, u"u g"}},
    // as vsftpd, proftpd and pure-ftpd write them
    {"vsftpd old file", "-rw-r--r--    1 0        0               3 Mar 03  2004 x",
     {u"x", 3, false, 2004, 3, 3, {}, u"0 0"}},
    {"proftpd link", "lrwxrwxrwx   1 root     root            1 Dec 12 09:35 lnk -> x",
     {u"lnk", 1, true, 2026, 12, 12, hm{9, 35}, u"root root", true, u"x"}},
    {"pure-ftpd folder", "drwxr-xr-x    2 0          0                4096 Nov 30 19:35 d d",
     {u"d d", 4096, true, 2026, 11, 30, hm{19, 35}, u"0 0"}},
    // DOS / IIS
    {"dos folder", "03-15-04  01:30PM  <DIR>  docs", {u"docs", -1, true, 2004, 3, 15, hm{13, 30}}},
    {"dos file with thousands", "12-01-99  12:15AM  1,234 file.txt",
     {u"file.txt", 1234, false, 1999, 12, 1, hm{0, 15}}},
    // EPLF
    {"eplf file", "+m825718503,s280,\tfile.html", {u"file.html", 280, false, 1996, 3, 1, hm{22, 15}}},
    {"eplf folder without size", "+i1.2,/,m825718503,up755,\tpub", {u"pub", -2, true, 1996, 3, 1, hm{22, 15}}},
    // VMS
    {"vms file", "FILE.TXT;3  4/6  15-MAR-2004 13:45:12  [GROUP,OWNER]  (RWED,RWED,RE,)",
     {u"FILE.TXT", 2048, false, 2004, 3, 15, hm{13, 45}, u"GROUP,OWNER"}},
    {"vms folder", "SUB.DIR;1  1  15-MAR-2004  [G,O]  (RWE,RWE,RE,E)",
     {u"SUB", 512, true, 2004, 3, 15, {}, u"G,O"}},
    // numeric-first
    {"mode and seconds", "100644 1 0 1234 825718503 plain", {u"plain", 1234, false, 1996, 3, 1, hm{22, 15}}},
    {"mode of a folder", "040755 2 0 512 825718503 sub", {u"sub", 512, true, 1996, 3, 1, hm{22, 15}}},
    {"size, DIR, date (OS/2)", "0           DIR   12-16-98   14:32  Desktop",
     {u"Desktop", 0, true, 1998, 12, 16, hm{14, 32}}},
    {"size, date, trailing <DIR>", "0 03-15-04 09:00 my dir  <DIR>", {u"my dir", 0, true, 2004, 3, 15, hm{9, 0}}},
    {"size, month word, year", "1234 Mar 15, 2004 13:30 name/", {u"name", 1234, true, 2004, 3, 15, hm{13, 30}}},
    // MVS
    {"mvs sequential data set", "VOL001 3390 2004/03/15 1 15 FB 80 3120 PS USER.DATA",
     {u"USER.DATA", 100, false, 2004, 3, 15, {}}},
    {"mvs partitioned data set", "VOL002 3390 2004/03/15 1 15 FB 80 3120 PO USER.PDS",
     {u"USER.PDS", -1, true, 2004, 3, 15, {}}},
    {"mvs vsam", "VOL003 3390 VSAM USER.CLUSTER", {u"USER.CLUSTER", 0, false, 0, 0, 0, {}, u"", false, u"", false}},
    {"mvs member", "MEMBER1 01.03 2004/03/12 2004/03/15 13:22 47 47 0 USER",
     {u"MEMBER1", 47, false, 2004, 3, 15, hm{13, 22}}},
    // rarer layouts
    {"owner first", "user 1234 2004/03/15 13:30 x name/", {u"name", 1234, true, 2004, 3, 15, hm{13, 30}, u"user"}},
    {"name first", "name 1234 15.03.2004 Mon. 13:30", {u"name", 1234, false, 2004, 3, 15, hm{13, 30}}},
    {"typed server", "NAME 1A2B 3C 12 CODE OWNER 255 ANY", {u"NAME", 0x1A2B, false, 0, 0, 0, {}, u"", false, u"", false},
     949, server_type_bits::typed},
    {"typed server, qualified name", "12 :VOL.SUB.NAME 10 3C 12 CODE 255 ANY",
     {u"VOL.SUB.NAME", 16, false, 0, 0, 0, {}, u"", false, u"", false}, 949, server_type_bits::typed_prefixed},
};

// Each instance is named after its case's label, so a failure points at the layout by name.
INSTANTIATE_TEST_SUITE_P(lines, layout, ::testing::ValuesIn(cases), testsupport::named_by<&layout_case::what>());

// The line that parses in the typed server case gives nothing when the server record has no type
// bits, so that layout is tried only when the server is marked as typed.
TEST(typed_server_layout, needs_the_server_type)
{
    EXPECT_TRUE(parse("NAME 1A2B 3C 12 CODE OWNER 255 ANY\n").empty());
}

struct size_case {
    const char* token;
    std::optional<std::int64_t> bytes;
};

// parse_size takes a plain decimal integer or a number with a K, M, G or T suffix in either case,
// scaled by powers of 1024: "1.25T" is 1.25 × 2^40 = 1374389534720. A fraction without a unit, a
// leading dot, a lone unit or trailing letters give no value, and digits beyond int64, with or
// without a unit, saturate at INT64_MAX.
TEST(listing_sizes, plain_digits_and_units)
{
    const size_case cases[] = {
        {"1024", 1024},
        {"1.5K", 1536},
        {"2M", 2097152},
        {"3g", 3LL << 30},
        {"1.25T", 1374389534720},
        {"1.5", std::nullopt},
        {".5K", std::nullopt},
        {"K", std::nullopt},
        {"12a", std::nullopt},
        {"99999999999999999999999999", INT64_MAX},
        {"99999999999999999999999999T", INT64_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listing::parse_size(c.token), c.bytes) << c.token;
}

}  // namespace
}  // namespace ftp::test
