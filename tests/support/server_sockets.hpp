#pragma once
// A server's connections counted on the server's side: the established TCP sockets on its
// listening port, read from the kernel's table.

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

// Each established socket on local port `port`, named by its peer's address and its inode. The
// kernel's table is not read in one moment: a socket closed after it was read and one opened later
// may both appear. See live_together() for a count that cannot overstate.
using socket_set = std::set<std::pair<std::string, std::string>>;
socket_set server_sockets(std::uint16_t port);

inline int server_connections(std::uint16_t port) { return static_cast<int>(server_sockets(port).size()); }

// Sockets seen in two readings one after the other were all open together at the end of the
// first reading (each was open from its first sighting to its second): their number never
// exceeds the connections the server really held at one moment.
int live_together(const socket_set& earlier, const socket_set& later);

// Watches the server's port from construction to stop(): the most connections it held at once.
class connection_peak {
public:
    explicit connection_peak(std::uint16_t port);
    ~connection_peak() { stop(); }
    connection_peak(const connection_peak&) = delete;
    connection_peak& operator=(const connection_peak&) = delete;

    int stop();

private:
    std::atomic<bool> done_{false};
    std::atomic<int> peak_{0};
    std::thread watcher_;
};

}  // namespace testsupport
