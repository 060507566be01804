// Listing a folder of 10,000 names with one shared prefix: CPU time of the first listing (entries,
// short names) and of a re-listing merged into the 10,000 cached entries. Target: under 200 ms each.
#include "platform/tick.hpp"
#include "service/cache/geometry.hpp"
#include "service/cache/tests/fake_connection.hpp"
#include "service/cache/tests/fake_network_layer.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

namespace {

// Process CPU time in milliseconds, so time spent waiting is not counted.
double cpu_ms()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Only counts the entries delivered; everything else a listing passes in is ignored.
class counting_cb final : public ilist_callback {
public:
    void reserve(int64_t) override {}
    bool on_entry(std::u16string_view, bool, uint64_t, const char16_t*, uint32_t, int64_t, int64_t, int64_t) override
    {
        ++count;
        return true;
    }
    void set_folder_stamp(int64_t) override {}
    std::size_t count = 0;
};

} // namespace

int main()
{
    constexpr int names = 10000;
    using namespace filesys;
    // A fake clock started at 1000, moved only by advance, decides when cached folder contents
    // count as outdated.
    platform::scoped_fake_tick tick(1000);
    testing::fake_network_layer layer;
    testing::fake_connection conn;
    layer.put_folder("/big");
    for (int i = 0; i < names; ++i)
        layer.put_file("/big/quarterly_report_" + std::to_string(i) + ".xlsx", "x");

    std::string dir = (std::filesystem::temp_directory_path() / ("qm-listing-bench-" + std::to_string(::getpid()))).string();
    geometry_config c;
    c.cache_folder = dir;
    // The cache starts small and has to grow to hold the 10,000 entries.
    c.initial_cache_size = 16;
    int status = 0;
    {
        geometry geo(&conn, &conn, &layer, c);
        open_request req;
        open_reply reply;
        entry* big = geo.open(nullptr, u"\\big", req, reply);
        if (big == nullptr) {
            std::fprintf(stderr, "cannot open /big\n");
            return 1;
        }
        tick.advance(c.folder_contents_outdate_time); // the open listed /big's parent only
        counting_cb first;
        double t0 = cpu_ms();
        // First listing of /big: the entries are built and the time is measured.
        geo.list(big->as_folder(), &first);
        double t1 = cpu_ms();
        // Aging the contents again makes the second listing fetch the folder anew and merge it
        // into the 10,000 cached entries.
        tick.advance(c.folder_contents_outdate_time);
        counting_cb again;
        geo.list(big->as_folder(), &again);
        double t2 = cpu_ms();
        std::printf("first listing of %zu names: %.1f ms CPU\n", first.count, t1 - t0);
        std::printf("re-listing merged into the cache: %.1f ms CPU\n", t2 - t1);
        // Passing needs both listings to report all 10,000 names and each to take under 200 ms of
        // CPU.
        bool ok = first.count == names && again.count == names && t1 - t0 < 200.0 && t2 - t1 < 200.0;
        std::printf("%s (target: under 200 ms each)\n", ok ? "PASS" : "FAIL");
        status = ok ? 0 : 1;
        // The entry is closed while geometry still exists, and the cache folder is removed only
        // after geometry is destroyed.
        geo.close(big);
    }
    std::filesystem::remove_all(dir);
    return status;
}
