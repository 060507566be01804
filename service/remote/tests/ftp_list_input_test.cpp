// How the parser reads its input: lines over chunk boundaries, wrapped names, dropped lines,
// VMS versions, names it refuses, the UTF-8 flag and the server's time zone.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "service/remote/tests/ftp_list_test_util.hpp"

namespace ftp::test {
namespace {

class list_input : public ::testing::Test {
protected:
    void SetUp() override { use_utc(); }
};

std::vector<std::u16string> names(const std::vector<listing_entry>& entries)
{
    std::vector<std::u16string> out;
    for (const auto& e : entries)
        out.push_back(e.name);
    return out;
}

// Lines of every layout, with CRLF and LF breaks, blank lines, a wrapped VMS name, a line
// no layout accepts, "." and "..", and a last line without a break.
const std::string mixed_listing =
    "total 12\r\n"
    "drwxr-xr-x   2 user group 4096 Mar  3 12:30 .\r\n"
    "drwxr-xr-x   2 user group 4096 Mar  3 12:30 ..\r\n"
    "drwxr-xr-x   2 user group 4096 Mar  3 12:30 docs\r\n"
    "\r\n"
    "-rw-r--r-- 1 user group 1024 Mar 3 2004 my file.txt\n"
    "\t  lrwxrwxrwx 1 u g 7 Jan 1 2004 link -> target  \n"
    "03-15-04  01:30PM  <DIR>  dosdir\r\n"
    "+m825718503,s280,\tfile.html\r\n"
    "VOL001 3390 2004/03/15 1 15 FB 80 3120 PS USER.DATA\r\n"
    "LONGFILENAME.TXT;1\r\n"
    "   4/6  15-MAR-2004 13:45:12  [GROUP,OWNER]  (RWED,RWED,RE,)\r\n"
    "A.TXT;2  1/2  15-MAR-2004 13:45  [G,O]  (RWED)\r\n"
    "A.TXT;5  3/4  16-MAR-2004 13:45  [G,O]  (RWED)\r\n"
    "A.TXT;4  2/4  17-MAR-2004 13:45  [G,O]  (RWED)\r\n"
    "this line fits no layout\r\n"
    "-rw-r--r-- 1 u g 1 Mar 3 2004 no_version\r\n"  // a VMS server's entries carry versions
    "B.TXT;1 1 15-MAR-2004 [G,O] (R)";

TEST_F(list_input, every_split_position_gives_the_entries_of_the_whole_text)
{
    auto whole = parse(mixed_listing);
    ASSERT_EQ(names(whole), (std::vector<std::u16string>{u"docs", u"my file.txt", u"link", u"dosdir",
                                                         u"file.html", u"USER.DATA", u"LONGFILENAME.TXT",
                                                         u"A.TXT", u"B.TXT"}));
    for (std::size_t i = 1; i < mixed_listing.size(); ++i) {
        auto split = parse_chunks({mixed_listing.substr(0, i), mixed_listing.substr(i)});
        ASSERT_EQ(split, whole) << "split at " << i;
    }
    // One byte per chunk as well.
    std::vector<std::string> bytes;
    for (char c : mixed_listing)
        bytes.emplace_back(1, c);
    EXPECT_EQ(parse_chunks(bytes), whole);
}

TEST_F(list_input, a_vms_file_shows_its_highest_version_in_either_order)
{
    for (const char* text : {"A.TXT;2 1 15-MAR-2004 [G,O] (R)\nA.TXT;5 9 16-MAR-2004 [G,O] (R)\n",
                             "A.TXT;5 9 16-MAR-2004 [G,O] (R)\nA.TXT;2 1 15-MAR-2004 [G,O] (R)\n"}) {
        auto entries = parse(text);
        ASSERT_EQ(entries.size(), 1u) << text;
        EXPECT_EQ(entries[0].name, u"A.TXT");
        EXPECT_EQ(entries[0].size, 9 * 512);
        EXPECT_EQ(entries[0].day, 16);
    }
}

TEST_F(list_input, a_line_waits_for_its_break_until_the_list_is_taken)
{
    CFtpListResult p(server_record{}, nullptr, test_now);
    p.add_data("-rw-r--r-- 1 u g 10 Mar 3 2004 first\n-rw-r--r-- 1 u g 20 Mar 3 2004 sec");
    p.add_data("ond");
    auto entries = p.get_list(test_now);
    ASSERT_EQ(names(entries), (std::vector<std::u16string>{u"first", u"second"}));
    EXPECT_EQ(entries[1].size, 20);
    EXPECT_TRUE(p.get_list(test_now).empty());  // the parser keeps no entries
}

TEST_F(list_input, an_overlong_line_is_skipped_whole_and_its_neighbours_kept)
{
    // The long line arrives over many chunks, and as the last line without a break.
    const std::string good = "-rw-r--r-- 1 u g 10 Mar 3 2004 ";
    for (bool last : {false, true}) {
        CFtpListResult p(server_record{}, nullptr, test_now);
        p.add_data(good + "before\r\n" + good);
        for (int i = 0; i < 64; ++i)
            p.add_data(std::string(16384, 'x'));
        if (!last)
            p.add_data("\r\n" + good + "after");
        const std::vector<std::u16string> want =
            last ? std::vector<std::u16string>{u"before"} : std::vector<std::u16string>{u"before", u"after"};
        EXPECT_EQ(names(p.get_list(test_now)), want);
        EXPECT_EQ(p.overlong_lines(), 1u);
    }
    // A line at the limit is still read.
    const std::string name(listing::line_reader::default_max_line - good.size(), 'n');
    EXPECT_EQ(parse(good + name + "\n").size(), 1u);
}

TEST_F(list_input, unparsable_or_empty_listings_give_nothing)
{
    for (const char* text : {"", "\r\n\r\n  \t\n", "total 0\r\n", "garbage\r\nmore garbage\r\n",
                             "drwxr-xr-x 2 u g 4096 Mar 3 12:30 .\r\ndrwxr-xr-x 2 u g 4096 Mar 3 12:30 ..\r\n"})
        EXPECT_TRUE(parse(text).empty()) << text;
}

TEST_F(list_input, names_that_would_leave_their_folder_are_not_entries)
{
    std::string text =
        "-rw-r--r-- 1 u g 1 Mar 3 2004 a/b\r\n"
        "+s1,\t../up\r\n"
        "-rw-r--r-- 1 u g 1 Mar 3 2004 dir/\r\n"      // one trailing '/' marks a type, not a path
        "0 Mar 15, 2004 13:30 //\r\n"
        "-rw-r--r-- 1 u g 1 Mar 3 2004 ok\r\n";
    text += std::string("-rw-r--r-- 1 u g 1 Mar 3 2004 nul\0after\r\n", 41);
    EXPECT_EQ(names(parse(text)), (std::vector<std::u16string>{u"dir", u"ok", u"nul"}));
}

TEST_F(list_input, names_follow_the_code_page_and_the_utf8_flag)
{
    const std::string korean_cp949 = "-rw-r--r-- 1 u g 1 Mar 3 2004 \xc7\xd1\r\n";
    const std::string korean_utf8 = "-rw-r--r-- 1 u g 1 Mar 3 2004 \xed\x95\x9c\r\n";
    EXPECT_EQ(parse(korean_cp949)[0].name, u"\ud55c");
    parse_options utf8_page;
    utf8_page.code_page = 65001;
    EXPECT_EQ(parse(korean_utf8, utf8_page)[0].name, u"\ud55c");

    // With the flag set, UTF-8 names are read as UTF-8 until a name is not UTF-8.
    bool flag = true;
    parse_options o;
    o.utf8_flag = &flag;
    auto entries = parse(korean_utf8 + korean_cp949 + korean_utf8, o);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, u"\ud55c");
    EXPECT_EQ(entries[1].name, u"\ud55c");
    EXPECT_NE(entries[2].name, u"\ud55c");  // now decoded as CP949
    EXPECT_FALSE(flag);

    // A site that insists on UTF-8 keeps the flag.
    flag = true;
    o.server.utf8_mode = 1;
    entries = parse(korean_cp949 + korean_utf8, o);
    EXPECT_TRUE(flag);
    EXPECT_EQ(entries[1].name, u"\ud55c");
}

// Bytes the code page does not hold become the replacement character, wherever they stand: a
// converter may take a bad pair whole, up to the last byte of the name.
TEST_F(list_input, bytes_outside_the_code_page_become_replacement_characters)
{
    const struct {
        std::string name;
        std::u16string expected;
    } cases[] = {
        {"ab\xa2\xe8", u"ab\uFFFD"},          // a bad pair that ends the name
        {"\xa2\xe8" "cd", u"\uFFFD" "cd"},    // the same pair before more text
        {"ab\xe2" "8z", u"ab\uFFFD" "8z"},     // a lead byte whose second byte cannot follow it
        {"ab\xc7", u"ab\uFFFD"},              // a lead byte cut off at the end
        {"\xc7\xd1\xa2\xe8", u"\ud55c\uFFFD"}, // a good character, then the bad pair
    };
    for (const auto& c : cases) {
        auto entries = parse("-rw-r--r-- 1 u g 1 Mar 3 2004 " + c.name + "\r\n");
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0].name, c.expected) << c.name;
    }
}

TEST_F(list_input, the_server_time_zone_shifts_dated_and_timed_entries)
{
    parse_options o;
    o.server.time_zone_offset = 90;
    auto entries = parse("-rw-r--r-- 1 u g 1 Dec 31 23:00 late\r\n"
                         "-rw-r--r-- 1 u g 1 Mar 3 2004 dateonly\r\n",
                         o);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(std::tie(entries[0].year, entries[0].month, entries[0].day, entries[0].hour, entries[0].minute),
              std::make_tuple(2026, 1, 1, 0, 30));  // Dec 31 lies ahead: last year's, then shifted
    EXPECT_EQ(std::tie(entries[1].year, entries[1].month, entries[1].day), std::make_tuple(2004, 3, 3));
}

TEST_F(list_input, lower_name_is_the_lower_case_name)
{
    parse_options o;
    o.code_page = 65001;
    auto entries = parse("-rw-r--r-- 1 u g 1 Mar 3 2004 \xc3\x84pfel.TXT\r\n", o);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].lower_name, u"\u00e4pfel.txt");
}

}  // namespace
}  // namespace ftp::test

namespace ftp::test {
namespace {

// The parser's server record orders by the fields it compares, so records equal by == are
// equivalent by <, and the order is strict: a set keeps one record per equal group.
TEST(server_record_order, agrees_with_equality_and_orders_each_compared_field)
{
    server_record base;
    base.host = u"ftp.example";
    base.port = 21;
    base.user = u"alice";
    base.password = u"pw";
    std::vector<server_record> records{base};
    auto with = [&](auto change) {
        server_record r = base;
        change(r);
        records.push_back(r);
    };
    with([](server_record& r) { r.host = u"ftp.example2"; });
    with([](server_record& r) { r.port = 2121; });
    with([](server_record& r) { r.user = u"bob"; });
    with([](server_record& r) { r.password = u"other"; });
    with([](server_record& r) { r.account = u"acct"; });
    with([](server_record& r) { r.server_type = server_type_bits::vms; });
    with([](server_record& r) { r.option = 1; });
    with([](server_record& r) { r.time_zone_offset = -60; });
    with([](server_record& r) { r.utf8_mode = 1; });
    // Anonymous users: the password does not count, here or in ==.
    with([](server_record& r) { r.user = u"anonymous"; r.password = u"a@b"; });
    with([](server_record& r) { r.user = u"anonymous"; r.password = u"c@d"; });

    for (const auto& a : records) {
        EXPECT_FALSE(a < a);
        for (const auto& b : records) {
            const bool equivalent = !(a < b) && !(b < a);
            EXPECT_EQ(equivalent, a == b);
            if (a < b) {
                EXPECT_FALSE(b < a);
            }
            for (const auto& c : records) {
                if (a < b && b < c) {
                    EXPECT_TRUE(a < c);
                }
            }
        }
    }
    std::set<server_record> distinct(records.begin(), records.end());
    EXPECT_EQ(distinct.size(), records.size() - 1) << "the two anonymous records are one";
}

// The parser's log keeps its settings; its level stays within 0 to 4.
TEST(listing_log, keeps_its_parent_window_and_a_level_within_bounds)
{
    CFtpListResult parent(server_record{}, nullptr);
    CFtpListResult p(server_record{}, nullptr);
    EXPECT_EQ(p.debug_level(), 0);
    EXPECT_EQ(p.parent(), nullptr);
    EXPECT_EQ(p.window(), nullptr);
    for (int level : {0, 1, 4}) {
        EXPECT_TRUE(p.set_debug_level(level));
        EXPECT_EQ(p.debug_level(), level);
    }
    for (int level : {-1, 5, 1000}) {
        EXPECT_FALSE(p.set_debug_level(level)) << level;
        EXPECT_EQ(p.debug_level(), 4) << "kept";
    }
    p.attach_parent(&parent);
    EXPECT_EQ(p.parent(), &parent);
    int window = 0;
    p.set_window(&window, 0x0400 + 7);
    EXPECT_EQ(p.window(), &window);
    EXPECT_EQ(p.window_message(), 0x0407u);
}

} // namespace
} // namespace ftp::test
