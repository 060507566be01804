// How long a request a WebDAV server reads, learnt from its answers. A server refuses a request
// line or header longer than its buffer (414, 431, or 400) before it looks at the path; a path
// longer than its disk holds it answers 403 (Apache, lighttpd) once it tried the disk. Anything
// else it answers to a path it read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dav {

class request_room {
public:
    enum class verdict { fits, too_long, unknown };
    // By what the server answered so far to requests of this length; up to 1 KiB every server reads.
    verdict judge(std::size_t length) const;
    // What the server's answer to a request of this length says of it (never unknown). A line
    // refused for its length bounds every longer one; a 400 or 403 names this request alone, and
    // only when it is longer than 1 KiB (every server reads that much) and than any read: those
    // answers have other causes too (a folder the server may not read).
    verdict learn(std::size_t length, int status);

private:
    std::atomic<std::size_t> longest_read_{0};
    std::atomic<std::size_t> shortest_refused_{SIZE_MAX};
};

}  // namespace dav
