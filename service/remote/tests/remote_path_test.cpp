/*
 * Checks the remote path helpers on narrow and UTF-16 strings alike. The helpers add or remove one
 * slash at either end, split a path into parent and name, and join two parts with exactly one
 * slash between them. They also take a name relative to a folder found anywhere in a longer
 * address, and cut a name to twelve code units without splitting a surrogate pair.
 */
#include "service/remote/remote_path.hpp"

#include <gtest/gtest.h>

// Each call adds or removes at most one slash, so "/a/b//" keeps one. An empty string gains "/"
// from either adding helper.
TEST(RemotePath, SlashHelpers) {
    EXPECT_EQ(remove_trailing_slash(std::string("/a/b/")), "/a/b");
    EXPECT_EQ(remove_trailing_slash(std::string("/a/b//")), "/a/b/");
    EXPECT_EQ(remove_trailing_slash(u"/"), u"");
    EXPECT_EQ(add_trailing_slash(std::string()), "/");
    EXPECT_EQ(add_trailing_slash(u"/a"), u"/a/");
    EXPECT_EQ(add_trailing_slash(std::string("/a/")), "/a/");
    EXPECT_EQ(add_leading_slash(std::string()), "/");
    EXPECT_EQ(add_leading_slash(u"a/b"), u"/a/b");
    EXPECT_EQ(add_leading_slash(std::string("/a")), "/a");
}

TEST(RemotePath, SplitAndRelative) {
    std::u16string parent, name;
    split_remote_path(u"/a/b/c.txt", parent, name);
    EXPECT_EQ(parent, u"/a/b");
    EXPECT_EQ(name, u"c.txt");
    // With no slash at all, the whole text is taken as the parent and the name is left empty.
    split_remote_path(u"plain", parent, name);
    EXPECT_EQ(parent, u"plain");
    EXPECT_EQ(name, u"");
    // The folder is looked for inside the full address, so a scheme and host before it are
    // skipped. A trailing slash on the folder gives the same result.
    EXPECT_EQ(relative_remote_name(u"/dav/x/file", u"/dav/x"), u"file");
    EXPECT_EQ(relative_remote_name(u"http://h/dav/x/file", u"/dav/x/"), u"file");
    EXPECT_EQ(relative_remote_name(u"/other/file", u"/dav/x"), u"");
}

TEST(RemotePath, LeadingSlashAndJoin) {
    EXPECT_EQ(remove_leading_slash(u"/a/b"), u"a/b");
    EXPECT_EQ(remove_leading_slash(u"//a"), u"/a") << "one slash at most";
    EXPECT_EQ(remove_leading_slash(u"a/"), u"a/");
    EXPECT_EQ(remove_leading_slash(u""), u"");
    EXPECT_EQ(remove_leading_slash(std::string("/")), "");
    EXPECT_EQ(remove_leading_slash(std::string("/x/")), "x/");

    // Each row runs through both the narrow and the UTF-16 join, so the two overloads are held to
    // the same results.
    struct row {
        const char* first;
        const char* second;
        const char* joined;
    };
    const row rows[] = {
        {"/dav", "file", "/dav/file"},
        {"/dav/", "/file", "/dav/file"},
        {"/dav", "/sub/file", "/dav/sub/file"},
        {"", "file", "/file"},
        {"/dav/", "", "/dav/"},
        {"", "", "/"},
        {"/dav//", "//file", "/dav///file"},  // one slash is taken from each side, no more
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.first) + " + " + r.second);
        EXPECT_EQ(join_remote_path(std::string(r.first), std::string(r.second)), r.joined);
        // The rows are plain ASCII, so widening each char to one char16_t gives the same text in
        // UTF-16.
        const std::string f(r.first), g(r.second), j(r.joined);
        EXPECT_EQ(join_remote_path(std::u16string(f.begin(), f.end()), std::u16string(g.begin(), g.end())),
                  std::u16string(j.begin(), j.end()));
    }
}

TEST(RemotePath, NarrowRelativeNameMatchesTheWideOne) {
    EXPECT_EQ(relative_remote_name(std::string("/dav/x/file"), std::string("/dav/x")), "file");
    EXPECT_EQ(relative_remote_name(std::string("http://h:81/dav/x/a/b/"), std::string("/dav/x/")), "a/b/");
    EXPECT_EQ(relative_remote_name(std::string("/dav/xy/file"), std::string("/dav/x")), "")
        << "a longer name is not the folder";
    EXPECT_EQ(relative_remote_name(std::string("/dav/x"), std::string("/dav/x")), "")
        << "the folder itself lacks its slash";
    // A folder followed only by its own slash leaves nothing after it, so its result is as empty
    // as a non-match.
    EXPECT_EQ(relative_remote_name(std::string("/dav/x/"), std::string("/dav/x")), "");
    EXPECT_EQ(relative_remote_name(std::string("/a/x/x/f"), std::string("x")), "x/f") << "the first occurrence counts";
}

// The limit counts UTF-16 units, not characters. A surrogate pair that would straddle it is
// dropped whole, so the result can be eleven units long.
TEST(RemotePath, FirstTwelveUnits) {
    EXPECT_EQ(first_12_units(u""), u"");
    EXPECT_EQ(first_12_units(u"SHORT.TXT"), u"SHORT.TXT");
    EXPECT_EQ(first_12_units(u"EXACTLY12.TX"), u"EXACTLY12.TX");
    EXPECT_EQ(first_12_units(u"LONGERNAME.TEXT"), u"LONGERNAME.T");
    // U+1F600 as its two units at places 12 and 13: left out whole, not cut in half.
    EXPECT_EQ(first_12_units(u"ABCDEFGHIJK\U0001F600Z"), u"ABCDEFGHIJK");
    // Ending right after the pair at places 11 and 12: kept.
    EXPECT_EQ(first_12_units(u"ABCDEFGHIJ\U0001F600Z"), u"ABCDEFGHIJ\U0001F600");
}
