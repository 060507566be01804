/*
 * Runs bench/relay.py under python3 as a child process that listens on a free loopback port and
 * forwards to server_port at a set rate, for tests that need a slow line. The constructor tries up
 * to five free ports, and for each it polls up to 500 times at 10 ms (about five seconds) until
 * the relay's process group listens there. On failure port_ stays 0 and why_ gives the reason. The
 * destructor stops the relay and deletes the log only when the relay came up, so the log of a
 * failed start stays behind to be read.
 */
#include "tests/support/slow_line.hpp"

#include "tests/support/free_port.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#ifndef QM_SOURCE_DIR
#error "QM_SOURCE_DIR names the source tree that holds bench/relay.py"
#endif

namespace testsupport {

slow_line::slow_line(std::uint16_t server_port, std::uint64_t bytes_per_second, bool ftp)
{
    const std::filesystem::path script = std::filesystem::path(QM_SOURCE_DIR) / "bench/relay.py";
    if (::access("/usr/bin/python3", X_OK) != 0 || !std::filesystem::exists(script)) {
        why_ = "python3 or bench/relay.py is missing";
        return;
    }
    // The pid and server port in the name keep parallel test processes, and lines in front of
    // different servers, from writing to one log.
    log_ = std::filesystem::temp_directory_path() / ("qm-slow-line-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(server_port) + ".log");
    // Another test may take the free port first: a relay that did not come up is tried again.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        const std::uint16_t port = free_loopback_port();
        // The rate is passed in megabits per second: 125000 bytes per second times 8, divided by
        // 1e6, gives "1.000000".
        std::vector<std::string> argv{"/usr/bin/python3", script.string(), std::to_string(port),
                                      std::to_string(server_port), "--rtt-ms", "2", "--mbit",
                                      std::to_string(static_cast<double>(bytes_per_second) * 8 / 1e6)};
        if (ftp)
            argv.push_back("--ftp");
        relay_ = child_process(argv, log_.string());
        for (int i = 0; i < 500 && relay_.running(); ++i) {
            // The port counts only when the relay's own process group listens on it, so a port
            // that another test took meanwhile is not mistaken for the relay.
            if (group_listens_on(relay_.pid(), port)) {
                port_ = port;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A relay that never listened is stopped before the next port is tried, so only one relay
        // is left running.
        if (port_ == 0)
            relay_.stop();
    }
    if (port_ == 0)
        why_ = "the relay did not start (see " + log_.string() + ")";
}

slow_line::~slow_line()
{
    relay_.stop();
    std::error_code ec;
    if (port_ != 0)
        std::filesystem::remove(log_, ec);
}

}  // namespace testsupport
