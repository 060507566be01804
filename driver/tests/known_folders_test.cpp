// Which lookups the driver may answer "no such entry" by itself: only names it has not seen go
// into a folder it made, and only while that folder's record stands.

#include "driver/known_folders.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using clock_type = qmfs::known_folders::clock;
using namespace std::chrono_literals;

TEST(known_folders, only_names_never_sent_into_a_folder_made_here_are_surely_absent)
{
    qmfs::known_folders k;
    const auto now = clock_type::now();
    EXPECT_FALSE(k.surely_absent(5, "x", now)) << "a folder this driver did not make";

    k.made(5, now + 1s);
    EXPECT_TRUE(k.surely_absent(5, "x", now));
    EXPECT_FALSE(k.surely_absent(6, "x", now)) << "another folder";
    k.may_exist(5, "x", now);
    k.may_exist(6, "y", now); // no record: nothing to keep
    EXPECT_FALSE(k.surely_absent(5, "x", now)) << "a name on its way to the service";
    EXPECT_TRUE(k.surely_absent(5, "X", now)) << "names compare exactly, as the service's do";
    EXPECT_FALSE(k.surely_absent(5, "y", now + 1s)) << "the record's time is over";
    EXPECT_FALSE(k.surely_absent(6, "y", now));

    // Made again (a new empty folder under the same inode): the old names go.
    k.made(5, now + 1s);
    EXPECT_TRUE(k.surely_absent(5, "x", now));

    k.drop(5);
    EXPECT_FALSE(k.surely_absent(5, "z", now)) << "listed again: the service may know more";

    // A record past its time takes no names: it goes.
    k.made(7, now + 1s);
    k.may_exist(7, "late", now + 1s);
    EXPECT_FALSE(k.surely_absent(7, "other", now));
}

TEST(known_folders, records_and_names_are_bounded)
{
    qmfs::known_folders k;
    const auto now = clock_type::now();
    k.made(1, now + 1s);
    for (std::size_t i = 0; i < qmfs::known_folders::max_names; ++i)
        k.may_exist(1, std::to_string(i), now);
    EXPECT_TRUE(k.surely_absent(1, "new", now));
    k.may_exist(1, "one more", now);
    EXPECT_FALSE(k.surely_absent(1, "new", now)) << "past the name limit the folder is not kept";

    // Past the folder limit the one whose time ends soonest goes; the others stay.
    for (fuse_ino_t f = 100; f < 100 + qmfs::known_folders::max_folders; ++f)
        k.made(f, now + std::chrono::milliseconds(1000 + f));
    k.made(2, now + 5s);
    EXPECT_FALSE(k.surely_absent(100, "x", now));
    EXPECT_TRUE(k.surely_absent(101, "x", now));
    EXPECT_TRUE(k.surely_absent(2, "x", now));
}

} // namespace
