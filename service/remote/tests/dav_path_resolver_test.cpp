/*
 * Tests the path resolver. It joins drive paths onto a root that is escaped exactly once, turns
 * local backslash names into percent-escaped remote paths in a chosen code page and back, and
 * refuses names that cannot be encoded or decoded.
 */
#include "service/remote/dav_path_resolver.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(DavPathResolver, JoinRoot) {
    path_resolver r;
    r.set_root("/dav/site");
    // set_root adds the trailing slash. join_root appends drive paths without their leading or
    // trailing slashes, so "/a/b/" becomes /dav/site/a/b and "//" gives the root.
    EXPECT_EQ(r.root(), "/dav/site/");
    const struct {
        const char* drive_path;
        const char* full;
    } cases[] = {
        {"/", "/dav/site/"},     {"", "/dav/site/"},           {"/a/b/", "/dav/site/a/b"},
        {"/a/b", "/dav/site/a/b"}, {"a", "/dav/site/a"},        {"//", "/dav/site/"},
    };
    for (const auto& c : cases) EXPECT_EQ(r.join_root(c.drive_path), c.full) << c.drive_path;
}

TEST(DavPathResolver, RootIsEscapedOnce) {
    const struct {
        const char* given;
        const char* root;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"/my files", "/my%20files/"},
        {"/my%20files/", "/my%20files/"},
        {"dav", "/dav/"},
        {"/100%", "/100%25/"},  // not a valid escape: taken as plain text
    };
    // A valid escape such as %20 is kept as given, not escaped again to %2520.
    for (const auto& c : cases) {
        path_resolver r;
        r.set_root(c.given);
        EXPECT_EQ(r.root(), c.root) << c.given;
    }
}

TEST(DavPathResolver, NamesRoundTripInTheSiteCodePage) {
    const struct {
        std::int32_t code_page;
        std::u16string local;
        std::string remote;
    } cases[] = {
        {0, u"\\a b#%?.txt", "/a%20b%23%25%3f.txt"},
        {65001, u"\\\u00e9t\u00e9", "/%c3%a9t%c3%a9"},
        {-1, u"\\dir\\f", "/dir/f"},
        {949, u"\\\ud55c", "/%c7%d1"},
        {932, u"\\\u8868", "/%95%5c"},  // trail byte 0x5C must stay a byte, not become '/'
    };
    for (const auto& c : cases) {
        path_resolver r;
        r.set_code_page(c.code_page);
        std::string remote = r.to_remote(c.local);
        // neon may use either case for hex digits
        std::string lower = remote;
        // Hex digits are folded to lower case only for this comparison; the unchanged remote text
        // is what gets decoded back.
        for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(lower, c.remote) << c.code_page;
        std::u16string back;
        // Decoding must give back exactly the local name that was encoded.
        ASSERT_TRUE(r.to_local_into(remote, back));
        EXPECT_EQ(back, c.local);
    }
}

TEST(DavPathResolver, RefusesWhatTheCodePageCannotHold) {
    path_resolver r;
    r.set_code_page(1252);
    std::string out;
    EXPECT_FALSE(r.to_remote_into(u"\\\ud55c", out));
    // to_remote_into reports failure by returning false, to_remote by throwing range_error.
    EXPECT_THROW(r.to_remote(u"\\\ud55c"), std::range_error);

    std::u16string local;
    EXPECT_FALSE(r.to_local_into("/a%00b", local));  // an escaped NUL would cut the name
    EXPECT_FALSE(r.to_local_into("/bad%zzescape", local));
    path_resolver utf8;
    utf8.set_code_page(65001);
    EXPECT_FALSE(utf8.to_local_into("/%ff%fe", local));
    // to_local returns an empty string where to_local_into would fail.
    EXPECT_EQ(utf8.to_local("/%ff"), u"");
}
