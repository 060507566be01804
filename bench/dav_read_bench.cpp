// Reads one large file from a local Apache (mod_dav, Basic authentication) through the WebDAV
// layer's read_to_callback and with curl -o /dev/null, side by side, and prints both rates.
// Usage: dav_read_bench [size in MiB, default 1024] [rounds, default 3]
// Exit status 1 when the layer reaches less than 80% of curl's best rate.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "service/remote/dav_network_layer.hpp"
#include "service/remote/dav_path_resolver.hpp"
#include "service/remote/dav_session_pool.hpp"
#include "tests/support/dav_server.hpp"

namespace {

struct discarding_sink final : inetwork_layer_read_callback {
    std::uint64_t bytes = 0;
    bool on_data(const char*, std::size_t n, bool) override {
        bytes += n;
        return true;
    }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs curl on url into /dev/null; returns the seconds it took, or -1.
double time_curl(const std::string& url, const std::string& user, const std::string& password) {
    const std::string credentials = user + ":" + password;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("curl", "curl", "-s", "-f", "-o", "/dev/null", "-u", credentials.c_str(), url.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::uint64_t size = mib << 20;

    testsupport::dav_server server(testsupport::dav_server::kind::apache);
    {
        // Real bytes on disk (not a sparse file), written once and then served from the page cache.
        server.write_file("/big.bin", "");
        std::ofstream out(server.disk_path("/big.bin"), std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + (i >> 9));
        for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), std::streamsize(block.size()));
    }

    dav_session_pool pool;
    pool.configure(server.host(), server.port(), "", 0, server.user(), server.password());
    path_resolver resolver;
    resolver.set_root("/");
    network_layer layer(resolver, pool);

    double best_layer = 0, best_curl = 0;
    for (int r = 0; r < rounds; ++r) {
        const double curl_s = time_curl(server.url("/big.bin"), server.user(), server.password());
        if (curl_s <= 0) {
            std::fprintf(stderr, "curl failed\n");
            return 2;
        }
        discarding_sink sink;
        const auto t0 = std::chrono::steady_clock::now();
        const std::uint64_t got = layer.read_to_callback("/big.bin", 0, size, nullptr, &sink);
        const double layer_s = seconds_since(t0);
        if (got != size) {
            std::fprintf(stderr, "read_to_callback delivered %llu of %llu bytes\n",
                         static_cast<unsigned long long>(got), static_cast<unsigned long long>(size));
            return 2;
        }
        const double curl_rate = double(size) / curl_s / 1e6, layer_rate = double(size) / layer_s / 1e6;
        best_curl = std::max(best_curl, curl_rate);
        best_layer = std::max(best_layer, layer_rate);
        std::printf("round %d: curl %.1f MB/s, read_to_callback %.1f MB/s\n", r + 1, curl_rate, layer_rate);
    }
    const double ratio = best_layer / best_curl;
    std::printf("best: curl %.1f MB/s, read_to_callback %.1f MB/s, ratio %.2f (needs 0.80)\n", best_curl, best_layer,
                ratio);
    return ratio >= 0.8 ? 0 : 1;
}
