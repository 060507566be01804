#include "tests/support/server_sockets.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace testsupport {

socket_set server_sockets(std::uint16_t port) {
    socket_set found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream tcp(table);
        std::string line;
        std::getline(tcp, line);
        while (std::getline(tcp, line)) {
            std::istringstream in(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || state != "01") continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) found.emplace(remote, inode);
        }
    }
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
