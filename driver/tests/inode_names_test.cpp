// Names the driver lets through to the service, and inode paths across renames and unlinks.

#include "driver/inode_table.hpp"
#include "driver/names.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace {

TEST(names, only_plain_names_reach_the_service)
{
    const struct {
        const char* name;
        bool ok;
    } cases[] = {
        {"a.txt", true}, {"with space", true}, {"\xc3\xa9t\xc3\xa9", true}, {"", false}, {".", false},
        {"..", false}, {"..\\etc", false}, {"a\\b", false}, {"a/b", false}, {"\xff\xfe", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qmfs::valid_name(c.name), c.ok) << c.name;
}

TEST(names, wire_paths_and_listing_names)
{
    EXPECT_EQ(qmfs::wire_path(""), u"\\");
    EXPECT_EQ(qmfs::wire_path("a/b c/\xc3\xa9"), u"\\a\\b c\\\u00e9");
    EXPECT_EQ(qmfs::join_path("", "a"), "a");
    EXPECT_EQ(qmfs::join_path("a", "b"), "a/b");
    EXPECT_EQ(qmfs::local_name(u"\u00e9t\u00e9"), "\xc3\xa9t\xc3\xa9");
    // Names Linux cannot show are left out of listings.
    EXPECT_FALSE(qmfs::local_name(u"a/b"));
    EXPECT_FALSE(qmfs::local_name(u".."));
    EXPECT_FALSE(qmfs::local_name(u"a\\b"));
    EXPECT_FALSE(qmfs::local_name(std::u16string(1, char16_t(0xd800))));
}

TEST(inode_table, rename_moves_the_entry_and_everything_below_it)
{
    qmfs::inode_table t;
    const auto dir = t.lookup("d", true, 0);
    const auto file = t.lookup("d/f", false, 5);
    const auto deep = t.lookup("d/e/g", false, 1);
    const auto sibling = t.lookup("dx", false, 1); // shares the prefix, not the folder
    const auto target = t.lookup("t", false, 9);

    t.rename("d", "t");
    EXPECT_EQ(t.path_of(dir), "t");
    EXPECT_EQ(t.path_of(file), "t/f");
    EXPECT_EQ(t.path_of(deep), "t/e/g");
    EXPECT_EQ(t.path_of(sibling), "dx");
    EXPECT_FALSE(t.path_of(target)) << "the replaced entry has no path any more";
    EXPECT_EQ(t.lookup("t/f", false, 5), file) << "the same inode answers under the new path";
    EXPECT_NE(t.lookup("d", true, 0), dir) << "the old path is a new entry";
}

TEST(inode_table, sizes_unlink_and_forget)
{
    qmfs::inode_table t;
    const auto f = t.lookup("f", false, 10);
    t.grow_to(f, 5);
    EXPECT_EQ(t.known_size(f), 10u);
    t.grow_to(f, 20);
    EXPECT_EQ(t.known_size(f), 20u);
    t.set_size(f, 3);
    EXPECT_EQ(t.known_size(f), 3u);

    t.unlink("f");
    EXPECT_FALSE(t.path_of(f));
    const auto again = t.lookup("f", false, 0);
    EXPECT_NE(again, f);

    // An inode stays until the kernel forgets every lookup of it.
    t.lookup("f", false, 0);
    t.forget(again, 1);
    EXPECT_EQ(t.path_of(again), "f");
    t.forget(again, 1);
    EXPECT_FALSE(t.path_of(again));
    EXPECT_EQ(t.path_of(FUSE_ROOT_ID), "");
    t.forget(FUSE_ROOT_ID, 100);
    EXPECT_EQ(t.path_of(FUSE_ROOT_ID), "");
}

// The service's answer to another program's open or stat may have been made before a write here
// that it crosses: while a handle here writes the file, such an answer never shrinks its size; once
// none does, the service's size stands again, less no byte still gathered here.
TEST(inode_table, a_service_answer_never_undoes_a_write_here_while_the_file_is_written)
{
    qmfs::inode_table t;
    const auto f = t.lookup("f", false, 0);
    t.writer_opened(f);
    t.grow_to(f, 250000);
    t.set_service_size(f, 249856);
    EXPECT_EQ(t.known_size(f), 250000u) << "an answer older than the last write";
    t.set_service_size(f, 300000);
    EXPECT_EQ(t.known_size(f), 300000u);
    t.set_size(f, 10);
    EXPECT_EQ(t.known_size(f), 10u) << "a truncation here stands";
    t.writer_closed(f);
    t.set_unsent_end(f, 4096);
    t.set_service_size(f, 0);
    EXPECT_EQ(t.known_size(f), 4096u) << "gathered bytes count";
    t.set_unsent_end(f, 0);
    t.set_service_size(f, 7);
    EXPECT_EQ(t.known_size(f), 7u) << "with no writer here, the service's size";
    t.writer_closed(f);
    t.set_service_size(f, 5);
    EXPECT_EQ(t.known_size(f), 5u) << "one close too many counts no writer below none";
}

// A count is only ever one a listing gave: changes never make up a count for an unlisted folder,
// and never take a known one below zero.
TEST(inode_table, subfolder_counts_follow_changes_only_once_listed)
{
    qmfs::inode_table t;
    const auto listed = t.lookup("listed", true, 0);
    const auto unlisted = t.lookup("unlisted", true, 0);
    t.set_subfolders(listed, 1);
    t.subfolder_added("listed/new");
    t.subfolder_added("unlisted/new");
    EXPECT_EQ(t.subfolders(listed), 2u);
    EXPECT_EQ(t.subfolders(unlisted), 0u);
    for (int i = 0; i < 3; ++i)
        t.subfolder_removed("listed/x");
    EXPECT_EQ(t.subfolders(listed), 0u);
    t.subfolder_added("listed/again");
    EXPECT_EQ(t.subfolders(listed), 1u) << "a count of zero is still known";

    t.set_subfolders(FUSE_ROOT_ID, 0);
    t.subfolder_added("top");
    EXPECT_EQ(t.subfolders(FUSE_ROOT_ID), 1u) << "a name without a slash is in the root";
}

} // namespace

// What the service showed answers stats and lookups until its time; writes and truncation move a
// file's size on; the server's change, a move, a removal or a change of kind end it.
TEST(inode_table, what_was_seen_stands_until_its_time_or_a_change)
{
    using namespace std::chrono_literals;
    qmfs::inode_table t;
    const auto now = std::chrono::steady_clock::now();
    const auto f = t.lookup("d/f", false, 10);
    EXPECT_FALSE(t.seen(f, now)) << "nothing seen yet";
    t.set_seen(f, false, {100, 200}, now + 1s);
    t.grow_to(f, 50);
    auto s = t.seen(f, now);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->is_folder);
    EXPECT_EQ(s->size, 50u);
    EXPECT_EQ(s->times.modified, 100);
    EXPECT_EQ(s->times.accessed, 200);
    t.set_size(f, 7);
    EXPECT_EQ(t.seen(f, now)->size, 7u);
    EXPECT_FALSE(t.seen(f, now + 1s)) << "past its time";

    const auto before = t.lookups(f);
    auto known = t.lookup_seen("d/f", now);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->first, f);
    EXPECT_EQ(t.lookups(f), before + 1) << "an answered lookup counts as the kernel's";
    EXPECT_FALSE(t.lookup_seen("d/f", now + 1s));
    EXPECT_FALSE(t.lookup_seen("d/other", now));

    const std::vector<std::pair<const char*, std::function<void()>>> endings{
        {"change notice", [&] { t.forget_seen(f); }},
        {"entry changed", [&] { t.entry_changed("d/f"); }},
        {"a folder now", [&] { t.lookup("d/f", true, 0); }},
        {"unlinked", [&] { t.unlink("d/f"); }},
    };
    for (const auto& [what, end] : endings) {
        t.set_seen(f, false, {100, 200}, now + 1s);
        end();
        EXPECT_FALSE(t.seen(f, now)) << what;
    }
}
