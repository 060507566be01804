/*
 * Tests two helpers of the request code: building and parsing HTTP byte ranges, and classifying a
 * listing's href against the listed folder. Ranges are inclusive, so length 1 at offset 0 gives
 * bytes=0-0.
 */
#include "service/remote/dav_propfind.hpp"
#include "service/remote/dav_requests.hpp"

#include <gtest/gtest.h>

TEST(DavRequests, RangeTexts) {
    EXPECT_EQ(dav::range_text(0, 1), "bytes=0-0");
    EXPECT_EQ(dav::range_text(65536, 65536), "bytes=65536-131071");
    EXPECT_EQ(dav::range_text(5000000000ull, 10), "bytes=5000000000-5000000009");
    const struct {
        const char* value;
        std::int64_t start;
    } cases[] = {
        {"bytes 0-99/100", 0},          {"bytes 65536-131071/200000", 65536},
        {" bytes  7-7/*", 7},           {"bytes */100", -1},
        {"items 0-1/2", -1},            {"bytes 12", -1},
        {"", -1},                       {"bytes 99999999999999999999-1/2", -1},
    };
    // content_range_start gives -1 for whatever it cannot parse: another unit, '*' in place of a
    // range, a missing end, an empty or null value, or a start that overflows 64 bits.
    for (const auto& c : cases) EXPECT_EQ(dav::content_range_start(c.value), c.start) << c.value;
    EXPECT_EQ(dav::content_range_start(nullptr), -1);
}

TEST(DavRequests, HrefsAgainstTheListedFolder) {
    const struct {
        const char* href;
        dav::href_kind kind;
        const char* name;
    } cases[] = {
        {"/dav/x/", dav::href_kind::folder_itself, ""},
        {"/dav/x", dav::href_kind::folder_itself, ""},
        {"/dav/x/file", dav::href_kind::child, "file"},
        {"/dav/x/sub/", dav::href_kind::child, "sub"},
        {"/dav/x/sub/deeper", dav::href_kind::foreign, ""},
        {"/other/dav/x/file", dav::href_kind::foreign, ""},
        {"/dav/xy/file", dav::href_kind::foreign, ""},
        {"/dav/x//", dav::href_kind::folder_itself, ""},
    };
    for (const auto& c : cases) {
        std::string name;
        // Only a direct child gets a name, without its trailing slash. Deeper paths, and paths
        // that merely share leading text such as /dav/xy, are foreign.
        EXPECT_EQ(dav::child_name(c.href, "/dav/x/", name), c.kind) << c.href;
        EXPECT_EQ(name, c.name) << c.href;
    }
}
