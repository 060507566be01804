#include "service/cache/tests/tree_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

namespace filesys::testing {
namespace {

class concurrency : public tree_test {};

// Three driver workers on one drive while the modifier replays: every file ends on the server with
// the bytes written last, and the tree's counts come back to their baseline.
TEST_F(concurrency, WorkersAndReplaysShareTheTree)
{
    rebuild(2);
    constexpr int workers = 3;
    constexpr int rounds = 40;
    std::vector<std::string> last(workers);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            std::u16string dir = u"\\d" + std::u16string(1, char16_t(u'0' + w));
            entry* d = open(dir, 3, 0x02);
            if (d == nullptr) {
                ADD_FAILURE() << "folder not made";
                return;
            }
            close_handle(d);
            for (int r = 0; r < rounds; ++r) {
                std::u16string name = dir + (r % 2 ? u"\\x.txt" : u"\\y.txt");
                file* f = open_file(name, 3, 0x10);
                if (f == nullptr) {
                    ADD_FAILURE() << "open failed";
                    return;
                }
                std::string data = "worker " + std::to_string(w) + " round " + std::to_string(r);
                geo_->set_size(f, 0);
                EXPECT_TRUE(write(f, 0, data));
                EXPECT_EQ(read_all(f), data);
                close_handle(f, true);
                list_names(geo_->root());
                entry* g = open(name);
                if (g == nullptr) {
                    ADD_FAILURE() << "reopen failed";
                    return;
                }
                std::u16string other = r % 2 ? u"y.txt" : u"x.txt";
                uint8_t exists = 0, replaced = 0;
                EXPECT_TRUE(geo_->rename(g, other, nullptr, &exists, true, &replaced));
                close_handle(g);
                tick_.advance(1000);
            }
            last[w] = "worker " + std::to_string(w) + " round " + std::to_string(rounds - 1);
        });
    }
    for (auto& t : threads)
        t.join();
    drain();
    for (int w = 0; w < workers; ++w) {
        // The last round wrote y.txt... then renamed it to x.txt, or the other way round.
        std::string base = "/d" + std::to_string(w);
        std::string final_name = (rounds - 1) % 2 ? "/y.txt" : "/x.txt";
        EXPECT_EQ(layer_.content(base + final_name), last[w]) << base;
    }
}

// A file is appended to while other handles of it come and go, each cleanup queueing an upload of
// what is written so far: every upload clears the dirty mark, so the size it sends must include
// every write that set the mark, or the last bytes never reach the server.
TEST_F(concurrency, UploadsQueuedWhileAFileGrowsLeaveTheWholeFileOnTheServer)
{
    rebuild(4);
    constexpr int rounds = 20;
    constexpr int chunks = 64;
    for (int r = 0; r < rounds; ++r) {
        std::u16string name = u"\\grow" + std::u16string(1, char16_t(u'a' + r)) + u".txt";
        file* f = open_file(name, 3, 0x10);
        ASSERT_NE(f, nullptr);
        std::atomic<bool> writing{true};
        std::thread visitor([&] {
            while (writing.load()) {
                file* g = open_file(name, 1, 0x10);
                if (g != nullptr)
                    close_handle(g, true);
            }
        });
        std::string expected;
        for (int c = 0; c < chunks; ++c) {
            std::string chunk(1000 + c, static_cast<char>('a' + c % 26));
            EXPECT_TRUE(write(f, expected.size(), chunk));
            expected += chunk;
        }
        writing = false;
        visitor.join();
        close_handle(f, true);
        drain();
        std::string server_name = "/grow" + std::string(1, static_cast<char>('a' + r)) + ".txt";
        ASSERT_EQ(layer_.content(server_name).size(), expected.size()) << server_name;
        EXPECT_EQ(layer_.content(server_name), expected) << server_name;
    }
}

// An entry moves back and forth between two folders while another worker uses it (or a file below
// it) and the modifier replays the moves and uploads: whoever changes the entry's flags and counts
// must hold the lock of the folder it is in at that moment. The ThreadSanitizer build reports the
// wrong lock; every build checks the counts and the server's contents afterwards.
TEST_F(concurrency, EntryMovesBetweenFoldersWhileInUse)
{
    struct move_case {
        const char* what;
        bool moves_folder; // the moving entry is a folder holding the used file, else the file itself
    };
    const move_case cases[] = {{"file moves", false}, {"folder of the file moves", true}};
    for (const move_case& c : cases) {
        SCOPED_TRACE(c.what);
        layer_.put_folder("/p");
        layer_.put_folder("/q");
        if (c.moves_folder) {
            layer_.put_folder("/p/m");
            layer_.put_file("/p/m/u.txt", "start");
        } else {
            layer_.put_file("/p/m", "start");
        }
        rebuild(4);
        entry* p = open(u"\\p");
        entry* q = open(u"\\q");
        entry* m = open(u"\\p\\m");
        file* used = c.moves_folder ? open_file(u"\\p\\m\\u.txt", 2, 0x10) : m->as_file();
        ASSERT_TRUE(p != nullptr && q != nullptr && m != nullptr && used != nullptr);

        constexpr int moves = 60;
        std::atomic<bool> moving{true};
        std::thread mover([&] {
            for (int i = 0; i < moves; ++i) {
                folder* to = (i % 2 == 0 ? q : p)->as_folder();
                uint8_t exists = 0, replaced = 0;
                EXPECT_TRUE(geo_->rename(m, u"m", to, &exists, false, &replaced)) << "move " << i;
            }
            moving = false;
        });
        // Opens from the moving folder and by full path take their pins on the chain the folder
        // is on when they take them.
        std::thread opener([&] {
            while (moving) {
                folder* start = c.moves_folder ? m->as_folder() : p->as_folder();
                std::u16string name = c.moves_folder ? u"u.txt" : u"m";
                open_request req;
                open_reply reply;
                if (entry* o = geo_->open(start, name, req, reply))
                    geo_->close(o);
                if (entry* o = open(c.moves_folder ? u"\\q\\m\\u.txt" : u"\\q\\m"))
                    geo_->close(o);
            }
        });
        std::string last;
        for (int round = 0; moving || round < 3; ++round) {
            last = "round " + std::to_string(round);
            geo_->set_size(used, 0);
            EXPECT_TRUE(write(used, 0, last));
            EXPECT_EQ(read_all(used), last);
            // Queues the upload (a change the modifier finishes under the file's folder lock).
            geo_->cleanup(used, true, true);
        }
        mover.join();
        opener.join();
        drain();

        // An even number of moves leaves the entry in /p.
        std::string path = c.moves_folder ? "/p/m/u.txt" : "/p/m";
        EXPECT_EQ(geo_->path_of(*used), path);
        EXPECT_EQ(layer_.content(path), last);
        EXPECT_FALSE(layer_.exists("/q/m"));
        for (const std::string& problem : geo_->check_invariants())
            ADD_FAILURE() << "tree invariant: " << problem;
        if (c.moves_folder)
            geo_->close(used);
        geo_->close(m);
        geo_->close(q);
        geo_->close(p);
        for (const std::string& gone : {path, std::string("/p/m"), std::string("/p"), std::string("/q")})
            layer_.erase(gone);
    }
}


// Whether the entry's folder chain reaches the root within the tree's depth: a folder moved into
// its own subtree leaves a loop that never does.
bool reaches_root(const entry* e, const folder* root, int depth)
{
    for (int step = 0; step <= depth; ++step, e = e->parent.load()) {
        if (e == root)
            return true;
        if (e == nullptr)
            return false;
    }
    return false;
}

// A folder never moves into itself or below itself: the tree refuses without a name conflict and
// stays as it was.
TEST_F(concurrency, FolderIsNotMovedIntoItsOwnSubtree)
{
    layer_.put_folder("/a");
    layer_.put_folder("/a/b");
    layer_.put_folder("/a/b/c");
    rebuild(4);
    entry* a = open(u"\\a");
    entry* b = open(u"\\a\\b");
    entry* c = open(u"\\a\\b\\c");
    ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
    const std::pair<const char*, entry*> targets[] = {{"itself", a}, {"its child", b}, {"its grandchild", c}};
    for (const auto& [what, into] : targets) {
        SCOPED_TRACE(what);
        uint8_t exists = 0, replaced = 0;
        EXPECT_FALSE(geo_->rename(a, u"a", into->as_folder(), &exists, false, &replaced));
        EXPECT_EQ(exists, 0);
        EXPECT_EQ(replaced, 0);
        EXPECT_EQ(a->parent.load(), geo_->root());
        EXPECT_EQ(geo_->path_of(*c), "/a/b/c");
    }
    EXPECT_EQ(geo_->queued_changes(), 0u);
    geo_->close(c);
    geo_->close(b);
    geo_->close(a);
}

// Two folders side by side, each moved into the other and back on its own thread, after the same
// unlocked check the rename request makes: at most one of two crossing moves may happen, so neither folder ever ends up inside its own subtree, both stay
// reachable from the root, and the server ends with the tree's layout.
// ThreadSanitizer reports a lock-order inversion here: a moved folder's paths are rebuilt under its
// lock and then the locks of the folders below it, and x and y take turns being below each other.
// It cannot deadlock: a folder never leaves the folder whose lock is held, so no two threads hold
// the two locks the other way round at the same time.
TEST_F(concurrency, CrossingFolderMovesNeverMakeALoop)
{
    layer_.put_folder("/x");
    layer_.put_folder("/y");
    layer_.put_file("/x/fx.txt", "in x");
    layer_.put_file("/y/fy.txt", "in y");
    rebuild(8);
    entry* x = open(u"\\x");
    entry* y = open(u"\\y");
    ASSERT_TRUE(x != nullptr && y != nullptr);
    folder* root = geo_->root();

    constexpr int rounds = 300;
    std::atomic<bool> loop_seen{false};
    auto mover = [&](entry* self, entry* other, std::u16string name, std::atomic<int>& moved) {
        for (int i = 0; i < rounds && !loop_seen; ++i) {
            uint8_t exists = 0, replaced = 0;
            // The request's own check before it calls the tree, made without the tree's locks.
            bool other_inside = false;
            for (const entry* p = other; p != nullptr && !other_inside; p = p->parent.load())
                other_inside = p == self;
            if (!other_inside && geo_->rename(self, name, other->as_folder(), &exists, false, &replaced))
                ++moved;
            if (!reaches_root(self, root, 3))
                loop_seen = true;
            geo_->rename(self, name, root, &exists, false, &replaced);
        }
    };
    std::atomic<int> moved_x{0}, moved_y{0};
    std::thread tx(mover, x, y, u"x", std::ref(moved_x));
    std::thread ty(mover, y, x, u"y", std::ref(moved_y));
    tx.join();
    ty.join();
    drain();

    EXPECT_FALSE(loop_seen);
    EXPECT_GT(moved_x + moved_y, 0) << "no move happened: the test exercised nothing";
    EXPECT_TRUE(reaches_root(x, root, 3));
    EXPECT_TRUE(reaches_root(y, root, 3));
    // Every round ended with a move back to the root.
    EXPECT_EQ(x->parent.load(), root);
    EXPECT_EQ(y->parent.load(), root);
    std::vector<std::string> names = list_names(root);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b.txt", "x", "y"}));
    EXPECT_EQ(layer_.content("/x/fx.txt"), "in x");
    EXPECT_EQ(layer_.content("/y/fy.txt"), "in y");
    for (const std::string& problem : geo_->check_invariants())
        ADD_FAILURE() << "tree invariant: " << problem;
    geo_->close(y);
    geo_->close(x);
}

} // namespace
} // namespace filesys::testing
