// Times and modes programs set, and the moments of writes, kept by path: they stand while the
// service shows the entry as it was, survive the server's echo of a change made through the
// driver, end at the server's own change, follow renames and stay within their bound.

#include "driver/kept_attributes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qmfs::kept_attributes;
using clock_type = kept_attributes::clock;
using namespace std::chrono_literals;

constexpr kept_attributes::service_view as_set{1000, 5};

kept_attributes::change times_of(time_t mtime, time_t atime)
{
    kept_attributes::change c;
    c.mtime = timespec{mtime, 7};
    c.atime = timespec{atime, 9};
    return c;
}

kept_attributes::change mode_of(mode_t mode)
{
    kept_attributes::change c;
    c.mode = mode;
    return c;
}

time_t mtime_of(kept_attributes& k, const std::string& path, kept_attributes::service_view view, clock_type::time_point now)
{
    auto a = k.answer(path, view, now);
    return a && a->mtime ? a->mtime->tv_sec : -1;
}

TEST(kept_attributes, what_was_set_stands_until_the_server_shows_a_change_of_its_own)
{
    const auto now = clock_type::now();
    struct case_t {
        const char* what;
        kept_attributes::service_view later;
        bool stands;
    };
    const case_t cases[] = {
        {"the same view", as_set, true},
        {"another modification time", {2000, 5}, false},
        {"another size", {1000, 6}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kept_attributes k;
        auto change = times_of(1577923200, 1577923201);
        change.mode = 0755;
        k.set("f", as_set, change, {1, 0}, now);
        auto a = k.answer("f", c.later, now + 1h);
        ASSERT_EQ(a.has_value(), c.stands);
        if (!c.stands) {
            EXPECT_FALSE(k.answer("f", as_set, now + 1h)) << "forgotten, not just hidden";
            EXPECT_EQ(k.size(), 0u);
            continue;
        }
        EXPECT_EQ(a->mtime->tv_sec, 1577923200);
        EXPECT_EQ(a->mtime->tv_nsec, 7);
        EXPECT_EQ(a->atime->tv_sec, 1577923201);
        EXPECT_EQ(*a->mode, 0755u);
        EXPECT_EQ(a->ctime->tv_sec, 1);
    }
    kept_attributes k;
    EXPECT_FALSE(k.answer("never set", as_set, now));
    k.set("m", as_set, mode_of(0100644), {1, 0}, now);
    EXPECT_EQ(*k.answer("m", as_set, now)->mode, 0644u) << "only the permission bits";
}

// rsync: write, close, set the time; the upload then gives the file the server's time, and later
// looks may come long after.
TEST(kept_attributes, a_time_set_after_the_last_write_outlives_the_uploads_echo)
{
    const auto now = clock_type::now();
    kept_attributes k;
    k.changed_here("f", true, now);            // written here
    k.set("f", {1000, 5}, times_of(1577923200, 1577923200), {1, 0}, now);
    EXPECT_EQ(mtime_of(k, "f", {1000, 5}, now), 1577923200);
    EXPECT_EQ(mtime_of(k, "f", {1003, 5}, now + 1s), 1577923200) << "the upload's time on the server";
    EXPECT_EQ(mtime_of(k, "f", {1004, 5}, now + 2s), 1577923200) << "moves replayed after it";

    // Looked at only once long after the change: that one new view is still ours.
    kept_attributes late;
    late.changed_here("f", true, now);
    late.set("f", {1000, 5}, times_of(1577923200, 1577923200), {1, 0}, now);
    const auto much_later = now + kept_attributes::settle_time + 1min;
    EXPECT_EQ(mtime_of(late, "f", {1003, 5}, much_later), 1577923200);
    EXPECT_EQ(mtime_of(late, "f", {1003, 5}, much_later + 1s), 1577923200);
    EXPECT_EQ(mtime_of(late, "f", {1500, 5}, much_later + 2s), -1) << "the next change is the server's";

    // Nothing changed here: the first new view is the server's own change.
    kept_attributes untouched;
    untouched.set("f", {1000, 5}, times_of(1577923200, 1577923200), {1, 0}, now);
    EXPECT_EQ(mtime_of(untouched, "f", {1003, 5}, now + 1s), -1);
}

TEST(kept_attributes, a_write_after_the_set_time_replaces_the_time_but_keeps_the_mode)
{
    const auto now = clock_type::now();
    kept_attributes k;
    auto c = times_of(1577923200, 1577923300);
    c.mode = 0700;
    k.set("f", as_set, c, {1, 0}, now);
    k.written_here("f", {1577923400, 123456789}, now + 1s);
    auto a = k.answer("f", {1001, 9}, now + 2s);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->mtime) << "the write's own moment";
    EXPECT_EQ(a->mtime->tv_sec, 1577923400) << "a stale time must not hide the write";
    EXPECT_EQ(a->mtime->tv_nsec, 123456789);
    EXPECT_EQ(a->ctime->tv_nsec, 123456789) << "a write changes the entry";
    EXPECT_EQ(a->atime->tv_sec, 1577923300) << "a write does not access";
    EXPECT_EQ(*a->mode, 0700u);

    // A rename changes neither the data nor the time.
    k.set("g", as_set, times_of(1577923200, 1577923200), {1, 0}, now);
    k.changed_here("g", false, now);
    EXPECT_EQ(mtime_of(k, "g", as_set, now), 1577923200);
    // Entries coming and going in a folder: its time is the service's again.
    k.set("d", as_set, times_of(1577923200, 1577923200), {1, 0}, now);
    k.changed_here("d", true, now);
    EXPECT_EQ(mtime_of(k, "d", as_set, now), -1);
}

// The service keeps whole seconds: two files written in one second must still show in the order
// they were written, through the uploads' echo, until the server changes one of its own accord.
TEST(kept_attributes, a_write_keeps_its_moment_until_the_server_changes_the_file)
{
    const auto now = clock_type::now();
    kept_attributes k;
    k.written_here("a.h", {1577923200, 100}, now);
    k.written_here("a.o", {1577923200, 900}, now);
    for (const char* p : {"a.h", "a.o"}) {
        SCOPED_TRACE(p);
        auto a = k.answer(p, {1000, 5}, now);
        ASSERT_TRUE(a && a->mtime);
        EXPECT_EQ(a->mtime->tv_sec, 1577923200);
        EXPECT_EQ(a->mtime->tv_nsec, p == std::string("a.h") ? 100 : 900);
        EXPECT_FALSE(a->mode) << "a write sets no mode";
    }
    EXPECT_EQ(mtime_of(k, "a.o", {1003, 5}, now + 1s), 1577923200) << "the upload's time on the server";

    // Looked at again long after: the one new view is the upload, the next the server's own change.
    const auto much_later = now + kept_attributes::settle_time + 1min;
    EXPECT_EQ(mtime_of(k, "a.h", {1003, 5}, much_later), 1577923200);
    EXPECT_EQ(mtime_of(k, "a.h", {1003, 7}, much_later + 1s), -1) << "another size";
    EXPECT_EQ(mtime_of(k, "a.o", {1004, 5}, much_later), 1577923200) << "a move replayed after the upload";
    EXPECT_EQ(mtime_of(k, "a.o", {1500, 5}, much_later + 1s), -1) << "a later time";

    // A time set after the write stands for it.
    k.written_here("b", {1577923200, 500}, now);
    k.set("b", {1000, 5}, times_of(1234567890, 1234567890), {1, 0}, now);
    EXPECT_EQ(mtime_of(k, "b", {1000, 5}, now), 1234567890);
}

TEST(kept_attributes, renames_carry_whole_subtrees_and_removal_forgets)
{
    const auto now = clock_type::now();
    kept_attributes k;
    for (const char* p : {"d", "d/a", "d/sub/b", "dx", "e", "e/old"})
        k.set(p, as_set, mode_of(0711), {1, 0}, now);
    k.rename("d", "e");
    for (const char* p : {"e", "e/a", "e/sub/b", "dx"})
        EXPECT_TRUE(k.answer(p, as_set, now)) << p;
    for (const char* p : {"d", "d/a", "d/sub/b", "e/old"})
        EXPECT_FALSE(k.answer(p, as_set, now)) << p << ": gone, or replaced by the rename";
    k.remove("e");
    EXPECT_FALSE(k.answer("e/sub/b", as_set, now));
    EXPECT_TRUE(k.answer("dx", as_set, now)) << "a name that only starts alike stays";
    EXPECT_EQ(k.size(), 1u);
}

TEST(kept_attributes, memory_is_bounded_and_the_longest_untouched_goes_first)
{
    const auto now = clock_type::now();
    kept_attributes k;
    for (std::size_t i = 0; i < kept_attributes::max_entries; ++i)
        k.set("f" + std::to_string(i), as_set, mode_of(0644), {1, 0}, now);
    k.set("f0", as_set, mode_of(0640), {1, 0}, now); // set again: now the youngest
    k.set("new", as_set, mode_of(0600), {1, 0}, now);
    EXPECT_EQ(k.size(), kept_attributes::max_entries);
    EXPECT_TRUE(k.answer("f0", as_set, now));
    EXPECT_FALSE(k.answer("f1", as_set, now)) << "the oldest went";
    EXPECT_TRUE(k.answer("f2", as_set, now));
    EXPECT_TRUE(k.answer("new", as_set, now));
    k.rename("f2", "moved");
    k.set("newer", as_set, mode_of(0600), {1, 0}, now);
    EXPECT_FALSE(k.answer("moved", as_set, now)) << "a renamed entry keeps its age, under its new name";
    EXPECT_TRUE(k.answer("f3", as_set, now));
    EXPECT_EQ(k.size(), kept_attributes::max_entries);
    k.written_here("written", {1, 0}, now); // every write keeps a record: still bounded
    EXPECT_EQ(k.size(), kept_attributes::max_entries);
    EXPECT_FALSE(k.answer("f3", as_set, now));
}

TEST(kept_attributes, a_write_without_the_right_drops_set_id_bits_as_a_local_disk_does)
{
    struct case_t {
        mode_t set;
        mode_t after;
        bool dropped;
    };
    const case_t cases[] = {
        {04777, 0777, true},
        {06755, 0755, true},
        {02775, 0775, true},
        {02765, 02765, false}, // setgid without group execute marks mandatory locking, not a privilege
        {06745, 02745, true},
        {0755, 0755, false},
    };
    const auto now = clock_type::now();
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.set);
        kept_attributes k;
        k.set("/f", as_set, mode_of(c.set), timespec{100, 0}, now);
        EXPECT_EQ(k.has_set_ids("/f"), (c.set & 06000) != 0);
        EXPECT_EQ(k.drop_set_ids("/f", timespec{200, 0}), c.dropped);
        auto a = k.answer("/f", as_set, now);
        ASSERT_TRUE(a && a->mode);
        EXPECT_EQ(*a->mode, c.after);
        EXPECT_EQ(a->ctime->tv_sec, c.dropped ? 200 : 100);
    }
    kept_attributes k;
    EXPECT_FALSE(k.drop_set_ids("/nothing-kept", timespec{200, 0}));
    EXPECT_FALSE(k.has_set_ids("/nothing-kept"));
}

} // namespace
