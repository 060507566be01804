#include "tests/support/server_sockets.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace testsupport {

std::vector<tcp_socket> established_sockets() {
    const auto port_of = [](const std::string& address) {
        const auto colon = address.rfind(':');
        return static_cast<std::uint16_t>(colon == std::string::npos ? 0 : std::stoul(address.substr(colon + 1), nullptr, 16));
    };
    std::vector<tcp_socket> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream tcp(table);
        std::string line;
        std::getline(tcp, line);
        while (std::getline(tcp, line)) {
            std::istringstream in(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "01") found.push_back({port_of(local), port_of(remote), remote, inode});
        }
    }
    return found;
}

socket_set server_sockets(std::uint16_t port) {
    socket_set found;
    for (const tcp_socket& s : established_sockets())
        if (s.local_port == port) found.emplace(s.remote, s.inode);
    return found;
}

int live_together(const socket_set& earlier, const socket_set& later) {
    int n = 0;
    for (const auto& s : later) n += earlier.count(s) ? 1 : 0;
    return n;
}

connection_peak::connection_peak(std::uint16_t port)
    : watcher_([this, port] {
          // A starved watcher may not have compared two readings before stop(): it always
          // compares one more pair after being told to stop, so connections the server still
          // holds then are counted.
          auto earlier = server_sockets(port);
          for (bool last = false; !last;) {
              last = done_;
              auto later = server_sockets(port);
              peak_ = std::max(peak_.load(), live_together(earlier, later));
              earlier = std::move(later);
          }
      }) {}

int connection_peak::stop() {
    done_ = true;
    if (watcher_.joinable()) watcher_.join();
    return peak_;
}

}  // namespace testsupport
