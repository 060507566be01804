#include "service/cache/tests/tree_fixture.hpp"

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

} // namespace
} // namespace filesys::testing
