#include "service/remote/remote_path.hpp"

#include <gtest/gtest.h>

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
    split_remote_path(u"plain", parent, name);
    EXPECT_EQ(parent, u"plain");
    EXPECT_EQ(name, u"");
    EXPECT_EQ(relative_remote_name(u"/dav/x/file", u"/dav/x"), u"file");
    EXPECT_EQ(relative_remote_name(u"http://h/dav/x/file", u"/dav/x/"), u"file");
    EXPECT_EQ(relative_remote_name(u"/other/file", u"/dav/x"), u"");
}
