#include "service/cache/tests/tree_fixture.hpp"
#include "service/cache/tests/names_collector.hpp"

#include <algorithm>
#include <fstream>

namespace filesys::testing {
namespace {

using op = fake_network_layer::op;

bool has(const std::vector<std::string>& names, const std::string& n)
{
    return std::find(names.begin(), names.end(), n) != names.end();
}

class listing : public tree_test {};

TEST_F(listing, OutdatingTable)
{
    struct step {
        const char* what;
        uint32_t advance_ms;
        bool fail_listing;
        unsigned lists_after;
    };
    // FolderContentsOutdateTime is 10000 ms; a failed listing counts as one.
    const step steps[] = {
        {"first listing", 0, false, 1},
        {"reused", 9999, false, 1},
        {"outdated", 1, false, 2},
        {"outdated, listing fails", 10000, true, 3},
        {"failure not retried sooner", 9999, false, 3},
        {"retried after the outdate time", 1, false, 4},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        tick_.advance(s.advance_ms);
        if (s.fail_listing)
            layer_.fail_next(op::op_list, 1);
        list_names(geo_->root());
        EXPECT_EQ(layer_.count(op::op_list), s.lists_after);
    }
}

TEST_F(listing, OpeningAPathListsOnlyOnce)
{
    for (int i = 0; i < 3; ++i) {
        entry* e = open(u"\\a\\f.txt");
        ASSERT_NE(e, nullptr);
        close_handle(e);
        tick_.advance(20000);
    }
    EXPECT_EQ(layer_.count(op::op_list), 2u) << "root and a, each once";
}

// A folder made on the drive holds what the tree put in it: opening paths in it lists nothing,
// before or after its create reached the server. With outdating applied to opens it is listed again
// once it is older than the outdate time, like any other.
TEST_F(listing, AFolderMadeOnTheDriveIsNotListedForItsOpens)
{
    for (bool outdating_on_opens : {false, true}) {
        SCOPED_TRACE(outdating_on_opens ? "outdating applies to opens" : "listing only");
        rebuild(1, !outdating_on_opens);
        const std::u16string folder = outdating_on_opens ? u"\\made2" : u"\\made1";
        entry* made = open(folder, 1, 0x02);
        ASSERT_NE(made, nullptr);
        close_handle(made);
        drain();
        ASSERT_TRUE(layer_.is_folder(outdating_on_opens ? "/made2" : "/made1"));
        const std::size_t lists = layer_.count(op::op_list);
        for (const char16_t* name : {u"\\one.txt", u"\\two.txt"}) {
            file* f = open_file(folder + name, 3);
            ASSERT_NE(f, nullptr);
            close_handle(f, true);
        }
        EXPECT_EQ(layer_.count(op::op_list), lists);
        tick_.advance(20000);
        entry* again = open(folder + u"\\one.txt");
        ASSERT_NE(again, nullptr);
        close_handle(again);
        // Outdated: the root and the folder, each listed again.
        EXPECT_EQ(layer_.count(op::op_list), lists + (outdating_on_opens ? 2u : 0u));
        drain();
    }
}

TEST_F(listing, OpeningAPathReListsWhenOutdatingAlsoAppliesToOpens)
{
    rebuild(1, false);
    for (int i = 0; i < 2; ++i) {
        entry* e = open(u"\\a\\f.txt");
        ASSERT_NE(e, nullptr);
        close_handle(e);
        tick_.advance(20000);
    }
    EXPECT_EQ(layer_.count(op::op_list), 4u);
}

TEST_F(listing, UnusableNamesFromTheServerAreSkipped)
{
    for (std::u16string n : {std::u16string(), std::u16string(u"."), std::u16string(u".."), std::u16string(u"x/y"),
                             std::u16string(u"x\\y"), std::u16string(u"bell\u0007"),
                             // longer than the file system shows, and without a server form
                             std::u16string(256, u'l'), std::u16string(u"no\uFFFFform")})
        layer_.add_raw_listing_name("/", n);
    layer_.add_raw_listing_name("/", std::u16string(255, u'k'));
    auto names = list_names(geo_->root());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b.txt", std::string(255, 'k')}));
    EXPECT_FALSE(logs().empty());
}

TEST_F(listing, MergeRules)
{
    layer_.put_file("/keep.txt", "same");
    layer_.put_file("/gone.txt", "old");
    layer_.put_file("/open-gone.txt", "old");
    layer_.put_file("/unsaved.txt", "server copy");
    layer_.put_file("/grown.txt", "short");
    layer_.put_file("/touched.txt", "aaaa", 1000);
    list_names(geo_->root());

    file* open_gone = open_file(u"\\open-gone.txt");
    file* unsaved = open_file(u"\\unsaved.txt", 2, 0x10);
    file* grown = open_file(u"\\grown.txt");
    file* touched = open_file(u"\\touched.txt");
    ASSERT_TRUE(open_gone && unsaved && grown && touched);
    ASSERT_EQ(read_all(touched), "aaaa");
    ASSERT_EQ(read_all(grown), "short");
    ASSERT_TRUE(write(unsaved, 0, "local"));
    std::size_t before = geo_->entries_in_use();

    layer_.erase("/gone.txt");
    layer_.erase("/open-gone.txt");
    layer_.erase("/unsaved.txt");
    layer_.put_file("/grown.txt", "much longer now");
    layer_.put_file("/touched.txt", "bbbb", 5000); // same size, new time
    layer_.put_file("/fresh.txt", "new on server");
    tick_.advance(10000);
    auto names = list_names(geo_->root());

    EXPECT_TRUE(has(names, "keep.txt"));
    EXPECT_FALSE(has(names, "gone.txt"));
    EXPECT_FALSE(has(names, "open-gone.txt")) << "invisible at once";
    EXPECT_TRUE(has(names, "unsaved.txt")) << "unsaved local data keep the file";
    EXPECT_TRUE(has(names, "fresh.txt"));
    EXPECT_EQ(std::count(names.begin(), names.end(), "grown.txt"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "touched.txt"), 1);

    auto changed = conn_.changed_handles();
    for (entry* e : {static_cast<entry*>(open_gone), static_cast<entry*>(grown), static_cast<entry*>(touched)})
        EXPECT_NE(std::find(changed.begin(), changed.end(), e->handle), changed.end())
            << std::string(e->name.begin(), e->name.end()) << " not reported";

    // The new contents are fetched anew, also when only the time changed.
    file* grown2 = open_file(u"\\grown.txt");
    file* touched2 = open_file(u"\\touched.txt");
    ASSERT_TRUE(grown2 && touched2);
    EXPECT_EQ(read_all(grown2), "much longer now");
    EXPECT_EQ(read_all(touched2), "bbbb");

    for (entry* e : {static_cast<entry*>(grown2), static_cast<entry*>(touched2), static_cast<entry*>(grown),
                     static_cast<entry*>(touched)})
        close_handle(e);
    // The vanished open file leaves the tree at its last close.
    std::size_t with_open_gone = geo_->entries_in_use();
    close_handle(open_gone);
    EXPECT_LT(geo_->entries_in_use(), with_open_gone);
    (void)before;
    close_handle(unsaved, true);
    drain();
    EXPECT_EQ(layer_.content("/unsaved.txt"), "localr copy"); // written over "server copy"
}

// A listing that cannot show dot-names says nothing about them: a dot-file written through the
// drive stays after its folder is listed again, while other names still follow the server. A
// listing that shows everything drops a dot-file the server no longer holds, like any other.
TEST_F(listing, DotNamesAListingCannotShowStay)
{
    layer_.hides_dot_names = true;
    layer_.put_file("/plain.txt", "p");
    list_names(geo_->root());
    file* made = open_file(u"\\.made", 3);
    ASSERT_NE(made, nullptr);
    ASSERT_TRUE(write(made, 0, "mine"));
    close_handle(made, true);
    drain();
    ASSERT_EQ(layer_.content("/.made"), "mine");

    layer_.erase("/plain.txt");
    tick_.advance(10000);
    auto names = list_names(geo_->root());
    EXPECT_TRUE(has(names, ".made"));
    EXPECT_FALSE(has(names, "plain.txt"));
    EXPECT_TRUE(has(names, "b.txt"));
    file* again = open_file(u"\\.made");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(read_all(again), "mine");
    close_handle(again);

    layer_.hides_dot_names = false;
    layer_.erase("/.made");
    tick_.advance(10000);
    names = list_names(geo_->root());
    EXPECT_FALSE(has(names, ".made"));
    EXPECT_TRUE(has(names, "b.txt"));
}

// A listing that fails is no news of the folder: it keeps what it last showed (local entries
// too), names in it still open, the failure is logged once with the server's reason, and the
// folder is looked at again once the listing outdates.
TEST_F(listing, AFailedListingKeepsWhatTheFolderLastShowed)
{
    EXPECT_EQ(list_names(geo_->root()), (std::vector<std::string>{"a", "b.txt"}));
    entry* seen = open(u"\\a\\f.txt");
    ASSERT_NE(seen, nullptr);
    close_handle(seen);
    file* created = open_file(u"\\local.txt", 3);
    ASSERT_NE(created, nullptr);
    layer_.put_file("/new.txt", "arrived meanwhile");
    layer_.set_down(true);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        tick_.advance(10000);
        EXPECT_EQ(list_names(geo_->root()), (std::vector<std::string>{"a", "b.txt", "local.txt"}));
        file* b = open_file(u"\\b.txt");
        EXPECT_NE(b, nullptr) << "a name the folder had is not gone";
        if (b != nullptr)
            close_handle(b);
        entry* f = open(u"\\a\\f.txt");
        EXPECT_NE(f, nullptr) << "a folder it had still leads to its files";
        if (f != nullptr)
            close_handle(f);
    }
    EXPECT_EQ(layer_.count(op::op_list), 4u) << "one look at the root per outdate time, none in between";
    auto failures = logs();
    failures.erase(std::remove_if(failures.begin(), failures.end(),
                                  [](const std::string& l) { return l.find("failed") == std::string::npos; }),
                   failures.end());
    ASSERT_EQ(failures.size(), 1u) << "logged once while the server stays away";
    EXPECT_NE(failures[0].find("Couldn't connect to server"), std::string::npos) << failures[0];

    layer_.set_down(false);
    tick_.advance(10000);
    EXPECT_EQ(list_names(geo_->root()), (std::vector<std::string>{"a", "b.txt", "local.txt", "new.txt"}));
    close_handle(created, true);
}

// A folder the server never listed answers errors while its listing fails: no empty listing, no
// "not found", nothing created over what the server may hold, and no delete of it; once the
// listing outdates the open road looks again.
TEST_F(listing, AFolderNeverListedAnswersErrorsWhileItsListingFails)
{
    struct open_case {
        const char16_t* path;
        uint32_t disposition;
        uint32_t options;
    };
    const open_case cases[] = {
        {u"\\a\\f.txt", 2, 0},       // a name it may hold
        {u"\\a\\missing.txt", 2, 0}, // one it may not
        {u"\\a\\new.txt", 3, 0},     // open or create
        {u"\\a\\new.txt", 1, 0},     // create
        {u"\\a\\sub", 1, 0x02},      // make a folder
        {u"\\a\\sub\\x.txt", 2, 0}, // a path through it
    };
    entry* a = open(u"\\a");
    ASSERT_NE(a, nullptr);
    layer_.set_down(true);
    names_collector cb;
    EXPECT_FALSE(geo_->list(a->as_folder(), &cb)) << "no listing to show";
    EXPECT_TRUE(cb.names.empty());
    for (const open_case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)).c_str());
        open_reply reply;
        EXPECT_EQ(open(c.path, c.disposition, c.options, 0, &reply), nullptr);
        EXPECT_EQ(reply.status, open_status::unavailable);
    }
    EXPECT_FALSE(geo_->del(a)) << "a folder whose contents are unknown is not deleted";
    EXPECT_TRUE(layer_.exists("/a/f.txt"));

    layer_.set_down(false);
    tick_.advance(10000);
    file* f = open_file(u"\\a\\f.txt");
    ASSERT_NE(f, nullptr) << "the open road looks again once the failure outdates";
    EXPECT_EQ(read_all(f), "in folder a");
    close_handle(f);
    close_handle(a);
}

// A folder listed once and then failing is not deleted either: the server may hold more by now.
TEST_F(listing, AFolderWhoseLastListingFailedIsNotDeleted)
{
    layer_.put_folder("/empty");
    EXPECT_EQ(list_names(geo_->root()), (std::vector<std::string>{"a", "b.txt", "empty"}));
    entry* e = open(u"\\empty");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(list_names(e->as_folder()).empty());
    tick_.advance(10000);
    layer_.set_down(true);
    EXPECT_TRUE(list_names(e->as_folder()).empty());
    EXPECT_FALSE(geo_->del(e));
    layer_.set_down(false);
    close_handle(e);
    EXPECT_TRUE(layer_.is_folder("/empty"));
}

TEST_F(listing, FolderWithPinsStaysWhenItVanishes)
{
    file* f = open_file(u"\\a\\f.txt");
    ASSERT_NE(f, nullptr);
    layer_.erase("/a/f.txt");
    layer_.erase("/a");
    tick_.advance(10000);
    auto names = list_names(geo_->root());
    EXPECT_FALSE(has(names, "a"));
    auto changed = conn_.changed_handles();
    EXPECT_NE(std::find(changed.begin(), changed.end(), f->handle), changed.end());
    close_handle(f);
}

TEST_F(listing, FileLargerThanTheCacheHoldsIsShownButItsReadsFailAndAreLogged)
{
    layer_.put_file("/huge.bin", "tiny");
    layer_.announce_size("/huge.bin", std::uint64_t{INT64_MAX});
    file* f = open_file(u"\\huge.bin");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size.load(), std::uint64_t{INT64_MAX});
    char buffer[16];
    EXPECT_EQ(geo_->read(f, 0, sizeof buffer, buffer), 0u);
    EXPECT_EQ(layer_.count(op::op_read), 0u);
    auto lines = logs();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("larger than the cache") != std::string::npos && l.find("/huge.bin") != std::string::npos;
    }));
    close_handle(f);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool own_allocator = true;
#else
constexpr bool own_allocator = false;
#endif

long resident_kib()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4;
}

// What a large listing took is resident memory of the service again once the drive's tree goes.
TEST_F(listing, MemoryOfALargeTreeGoesBackWithTheTree)
{
    if (own_allocator)
        GTEST_SKIP() << "the sanitizers' allocator keeps freed memory by design";
    layer_.put_folder("/big");
    const int count = 100000;
    for (int i = 0; i < count; ++i)
        layer_.put_file("/big/a somewhat longer name of a listed file " + std::to_string(i) + ".txt", "");
    const long before = resident_kib();
    entry* big = open(u"\\big");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(list_names(big->as_folder()).size(), static_cast<std::size_t>(count));
    close_handle(big);
    const long listed = resident_kib();
    ASSERT_GT(listed - before, 20000) << "the listing should take tens of MiB";
    geo_.reset();
    EXPECT_LT(resident_kib() - before, (listed - before) / 4)
        << "before " << before << " KiB, listed " << listed << " KiB";
}

} // namespace
} // namespace filesys::testing
