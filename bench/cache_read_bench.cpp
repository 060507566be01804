// Copy speed of reads served entirely from the cache store, in-process. Target: 2 GB/s or more.
//   qm_cache_read_bench [MiB per pass, default 256] [passes, default 8]
#include "service/cache/cache_fs.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Serves a file of zeros; after the first pass nothing is fetched.
class zero_remote : public icache_fs_callback {
public:
    // Every read_range fills zeros and is counted as a fetch; block reads are never served, and
    // grow_decision sets the ceiling to the largest 32-bit value, so only read_range supplies
    // data.
    void on_blocks_missing(void*, std::uint32_t, const std::uint16_t*, std::uint32_t, std::uint64_t) override {}
    std::uint32_t read_range(void*, void* dest, std::uint64_t, std::uint32_t length, bool) override
    {
        std::memset(dest, 0, length);
        ++fetches;
        return length;
    }
    bool read_blocks(void*, std::uint32_t, const std::uint16_t*, std::uint32_t, std::uint64_t) override
    {
        return false;
    }
    int grow_decision(std::uint32_t, std::uint32_t& ceiling) override
    {
        ceiling = 0xFFFFFFFFu;
        return grow_normal;
    }
    std::uint64_t fetches = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const int passes = argc > 2 ? std::atoi(argv[2]) : 8;
    // MiB to bytes: the default 256 gives 268,435,456.
    const std::uint64_t size = mib << 20;
    constexpr std::uint32_t chunk = 1 << 20;  // what a FUSE read asks for at most

    std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return 1;
    std::filesystem::path dir = pattern;

    cache_settings settings;
    // Blocks for the whole file plus 16 spare, so no block has to leave during the passes.
    settings.initial_blocks = static_cast<std::uint32_t>(size / cache_block_size) + 16;
    settings.promotion_distance = settings.initial_blocks;  // keep every block: this measures hits
    zero_remote remote;
    int rc = 0;
    {
        cache_fs store;
        store.set_settings(settings);
        if (!store.open(&remote, (dir / "cache0").string())) {
            std::fprintf(stderr, "cannot open the cache in %s\n", dir.c_str());
            return 1;
        }
        // The warm-up pass reads the whole file once, so every block is fetched and stored before
        // timing.
        auto file = store.open_file(&remote, u"/bench", size);
        std::vector<std::byte> buffer(chunk);
        for (std::uint64_t at = 0; at < size; at += chunk)
            store.read(file, buffer.data(), at, chunk, chunk);
        // Fetches so far; any later fetch means a pass missed the cache.
        const std::uint64_t fetched = remote.fetches;

        auto start = std::chrono::steady_clock::now();
        std::uint64_t copied = 0;
        for (int pass = 0; pass < passes; ++pass) {
            for (std::uint64_t at = 0; at < size; at += chunk)
                copied += store.read(file, buffer.data(), at, chunk, chunk);
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // GB here is 1e9 bytes: 8 passes of 256 MiB, 2,147,483,648 bytes, in 1 s give 2.15 GB/s.
        double rate = static_cast<double>(copied) / seconds / 1e9;
        std::printf("cache hit reads: %.2f GB/s (%llu MiB in %.3f s, %llu fetches after warm-up)\n", rate,
                    static_cast<unsigned long long>(copied >> 20), seconds,
                    static_cast<unsigned long long>(remote.fetches - fetched));
        // A fetch after warm-up fails the run even when the rate is high.
        if (remote.fetches != fetched)
            rc = 1;
        // The store is closed and destroyed before its directory is removed below.
        store.close();
    }
    std::filesystem::remove_all(dir);
    return rc;
}
