// The recovery folder: data kept whole, named for the drive, the path and the time, owned by the
// drive's owner and closed to everyone else; and nothing the owner plants there (a link, a full
// folder) makes the service write anywhere but into a new file of the owner's own folder.

#include "service/cache/recovery_folder.hpp"

#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using filesys::recovery_folder;
using filesys::recovery_owner;

// An owner other than the service, so ownership shows.
constexpr uid_t owner_uid = 65534;
// 2026-12-14 01:02:03 UTC.
constexpr std::time_t when = 1797210123;

std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

recovery_folder::reader from(const std::string& data)
{
    auto at = std::make_shared<std::size_t>(0);
    return [data, at](char* buffer, std::size_t n) {
        if (*at + n > data.size())
            return false;
        data.copy(buffer, n, *at);
        *at += n;
        return true;
    };
}

struct mode_and_owner {
    mode_t mode;
    uid_t uid;
};

mode_and_owner look(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid};
}

// Every path below root, as text.
std::vector<std::string> everything_below(const fs::path& root)
{
    std::vector<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(root))
        all.push_back(e.path().lexically_relative(root).string());
    std::sort(all.begin(), all.end());
    return all;
}

class RecoveryFolder : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "giving files to their owner needs root";
    }
    testsupport::temp_folder dir_{"qm-recovery"};
    fs::path root() const { return dir_.path / "state" / "recovered"; }
};

TEST_F(RecoveryFolder, KeepsTheDataWholeForTheOwnerNamedByDrivePathAndTime)
{
    recovery_folder folder(root(), UINT64_MAX);
    const std::string data(3u << 20, 'q'); // more than one chunk
    auto out = folder.keep({owner_uid, "/home/u/mnt/dav"}, "/docs/report.txt", data.size(), from(data), when);
    ASSERT_TRUE(out.kept) << out.why;
    const fs::path expected = root() / "65534" / "home_u_mnt_dav" / "docs" / "report.txt.20261214T010203Z";
    EXPECT_EQ(out.where, expected.string());
    EXPECT_EQ(read_file(expected), data);

    // The service's root folder lets owners through to their own folder and no further.
    EXPECT_EQ(look(root()).mode, 0711u);
    EXPECT_EQ(look(root()).uid, 0u);
    for (const fs::path& p : {root() / "65534", root() / "65534" / "home_u_mnt_dav", root() / "65534" / "home_u_mnt_dav" / "docs"}) {
        EXPECT_EQ(look(p).mode, 0700u) << p;
        EXPECT_EQ(look(p).uid, owner_uid) << p;
    }
    EXPECT_EQ(look(expected).mode, 0600u);
    EXPECT_EQ(look(expected).uid, owner_uid);

    // Kept again within the same second: a second file, the first untouched.
    const std::string again = "second version";
    auto second = folder.keep({owner_uid, "/home/u/mnt/dav"}, "/docs/report.txt", again.size(), from(again), when);
    ASSERT_TRUE(second.kept) << second.why;
    EXPECT_EQ(second.where, expected.string() + "-2");
    EXPECT_EQ(read_file(second.where), again);
    EXPECT_EQ(read_file(expected), data);

    // An empty file is kept too.
    auto empty = folder.keep({owner_uid, "Z:"}, "/empty", 0, from(""), when);
    ASSERT_TRUE(empty.kept) << empty.why;
    EXPECT_EQ(empty.where, (root() / "65534" / "Z" / "empty.20261214T010203Z").string());
    EXPECT_TRUE(fs::is_empty(empty.where));
}

TEST_F(RecoveryFolder, NamesThatWouldLeaveTheFolderStayInside)
{
    struct name_case {
        const char* drive;
        const char* path;
        const char* below; // under the owner's folder
    };
    const name_case cases[] = {
        {"Z:", "/../../etc/passwd", "Z/_../_../etc/passwd.20261214T010203Z"},
        {"/..", "/./x", "_../_./x.20261214T010203Z"},
        {"", "//a//b", "_/a/b.20261214T010203Z"},
        {"/mnt/a/", "/a", "mnt_a/a.20261214T010203Z"},
    };
    recovery_folder folder(root(), UINT64_MAX);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto out = folder.keep({owner_uid, c.drive}, c.path, 1, from("x"), when);
        ASSERT_TRUE(out.kept) << out.why;
        EXPECT_EQ(out.where, (root() / "65534" / c.below).string());
    }
    EXPECT_FALSE(fs::exists(dir_.path / "state" / "etc"));
    // A name too long for a file name keeps the time that tells it apart.
    auto out = folder.keep({owner_uid, "Z:"}, "/" + std::string(300, 'n'), 1, from("x"), when);
    ASSERT_TRUE(out.kept) << out.why;
    const std::string name = fs::path(out.where).filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with(".20261214T010203Z")) << name;
    // A change that names no file keeps nothing.
    EXPECT_FALSE(folder.keep({owner_uid, "Z:"}, "/", 1, from("x"), when).kept);
}

// What the owner plants in the owner's own folder never leads the service's writes elsewhere: a
// link in place of a folder is refused and its target is left alone; so is a folder of another.
TEST_F(RecoveryFolder, LinksAndForeignFoldersOnTheWayAreRefused)
{
    const fs::path target = dir_.path / "elsewhere";
    struct planted_case {
        const char* what;
        std::function<void(const fs::path& owner_folder)> plant;
    };
    const planted_case cases[] = {
        {"a link as the drive's folder",
         [&](const fs::path& o) { fs::create_directory_symlink(target, o / "Z"); }},
        {"a link as a folder of the path",
         [&](const fs::path& o) {
             fs::create_directories(o / "Z");
             fs::create_directory_symlink(target, o / "Z" / "docs");
         }},
        {"a link where the file would be made",
         [&](const fs::path& o) {
             fs::create_directories(o / "Z" / "docs");
             fs::create_symlink(target / "f", o / "Z" / "docs" / "f.20261214T010203Z");
         }},
        {"a folder of another user on the way",
         [&](const fs::path& o) {
             fs::create_directories(o / "Z");
             ASSERT_EQ(::chown((o / "Z").c_str(), 4242, 4242), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root());
        fs::remove_all(target);
        fs::create_directories(target);
        // The owner's own folder elsewhere: only not following the link keeps the writes out.
        ASSERT_EQ(::chown(target.c_str(), owner_uid, owner_uid), 0);
        recovery_folder folder(root(), UINT64_MAX);
        // The owner's folder exists once something was kept.
        ASSERT_TRUE(folder.keep({owner_uid, "Y:"}, "/first", 1, from("1"), when).kept);
        const fs::path owner_folder = root() / "65534";
        c.plant(owner_folder);
        auto out = folder.keep({owner_uid, "Z:"}, "/docs/f", 4, from("data"), when);
        if (out.kept) {
            // Only the file's own name was taken: a new one beside it, inside.
            EXPECT_EQ(out.where, (owner_folder / "Z/docs/f.20261214T010203Z-2").string());
        } else {
            EXPECT_FALSE(out.why.empty());
        }
        EXPECT_TRUE(fs::is_empty(target)) << "written through a planted link";
    }
}

TEST_F(RecoveryFolder, StaysWithinItsLimitAndLeavesNothingOfAFailedCopy)
{
    recovery_folder folder(root(), 10);
    ASSERT_TRUE(folder.keep({owner_uid, "Z:"}, "/a", 6, from("123456"), when).kept);
    auto full = folder.keep({owner_uid, "Z:"}, "/b", 6, from("abcdef"), when);
    EXPECT_FALSE(full.kept);
    EXPECT_EQ(full.why, "the owner's recovery folder is full");
    EXPECT_FALSE(folder.keep({owner_uid, "Z:"}, "/c", 11, from(std::string(11, 'c')), when).kept);
    // Another owner has a folder of their own to fill.
    EXPECT_TRUE(folder.keep({owner_uid + 1, "Z:"}, "/b", 6, from("abcdef"), when).kept);

    // A copy whose data cannot be read is not left half made.
    recovery_folder open_ended(root(), UINT64_MAX);
    auto broken = open_ended.keep({owner_uid, "Z:"}, "/broken", 100, from("short"), when);
    EXPECT_FALSE(broken.kept);
    EXPECT_EQ(everything_below(root() / "65534"), (std::vector<std::string>{"Z", "Z/a.20261214T010203Z"}));
}

TEST_F(RecoveryFolder, ARootFolderOthersMayChangeIsNotUsed)
{
    fs::create_directories(root());
    fs::permissions(root(), fs::perms::all);
    recovery_folder folder(root(), UINT64_MAX);
    auto out = folder.keep({owner_uid, "Z:"}, "/a", 1, from("a"), when);
    EXPECT_FALSE(out.kept);
    EXPECT_TRUE(fs::is_empty(root()));
    // Nor one that is a link.
    fs::remove_all(root());
    fs::create_directories(dir_.path / "real");
    fs::create_directory_symlink(dir_.path / "real", root());
    EXPECT_FALSE(folder.keep({owner_uid, "Z:"}, "/a", 1, from("a"), when).kept);
    EXPECT_TRUE(fs::is_empty(dir_.path / "real"));
}

} // namespace
