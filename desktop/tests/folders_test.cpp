/*
 * Checks the folder helpers inside a TempRoot: CreateDirectoryPath making nested folders or
 * stopping at a file, WithTrailingSeparator's cases, and GetAppDataFolder's location, mode and
 * failure.
 */
#include "desktop/app_folders.hpp"
#include "desktop/tests/temp_root.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string_view>
#include <utility>
#include <sys/stat.h>

namespace fs = std::filesystem;

TEST(CreateDirectoryPath, MakesEveryMissingFolder)
{
    TempRoot root;
    fs::create_directory(root.dir() / "a");
    std::error_code error;
    // Doubled and trailing separators are accepted, and the existing "a" is no obstacle.
    EXPECT_TRUE(CreateDirectoryPath(root.dir() / "a//b/c/", error)) << error.message();
    EXPECT_TRUE(fs::is_directory(root.dir() / "a/b/c"));
    EXPECT_TRUE(CreateDirectoryPath(root.dir() / "a/b/c", error)); // all there already
}

TEST(CreateDirectoryPath, StopsAtAFileInTheWay)
{
    TempRoot root;
    std::ofstream(root.dir() / "a") << "x";
    std::error_code error;
    EXPECT_FALSE(CreateDirectoryPath(root.dir() / "a/b/c", error));
    EXPECT_EQ(error, std::errc::not_a_directory);
    EXPECT_FALSE(fs::exists(root.dir() / "a/b"));
}

TEST(WithTrailingSeparator, AddsOneSeparatorOnlyWhereNoneEnds)
{
    // Only a trailing '/' counts: "logs//" stays as it is, and an empty path becomes "/".
    const std::pair<std::u16string_view, std::u16string_view> cases[] = {
        { u"/home/jo/logs", u"/home/jo/logs/" },
        { u"/home/jo/logs/", u"/home/jo/logs/" },
        { u"logs//", u"logs//" },
        { u"", u"/" },
        { u"/", u"/" },
        { u"a\\", u"a\\/" }, // a backslash is a character of the name here
    };
    for (auto [in, out] : cases) EXPECT_EQ(WithTrailingSeparator(in), out);
}

TEST(GetAppDataFolder, IsTheUsersQuillmapFolderOwnerOnly)
{
    TempRoot root;
    fs::path folder = GetAppDataFolder();
    // With HOME at /home/user, the folder is found under the temporary root and ends in a
    // separator.
    EXPECT_EQ(folder, root.dir() / "home/user/.config/Quillmap/");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second call gives the same folder, so an existing folder is accepted.
    EXPECT_EQ(GetAppDataFolder(), folder);
}

TEST(GetAppDataFolder, EmptyWhenItCannotBeMade)
{
    TempRoot root;
    fs::create_directories(root.dir() / "home/user/.config");
    std::ofstream(root.dir() / "home/user/.config/Quillmap") << "x";
    // A file where the folder belongs makes the result an empty path.
    EXPECT_EQ(GetAppDataFolder(), fs::path());
}
