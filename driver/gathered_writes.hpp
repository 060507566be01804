#pragma once
// Writes to a file made through this driver, gathered while each follows the one before and sent
// to the service as one: a program that writes a new file in small records (tar's 10 KiB) costs one
// request to the service, not one per record. What a handle gathered goes to the service before its
// flush (each close), fsync or release is answered, so a write that fails still reaches the program
// there, and before anything else of the file reaches the service (another open, a truncation, a
// delete). Bounded per handle and in all; a write past the bounds goes as it comes.

#include "protocol/driver_records.hpp"

#include <fuse_lowlevel.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qmfs {

class gathered_writes {
public:
    static constexpr std::size_t max_handle_bytes = 256 * 1024;
    static constexpr std::size_t max_total_bytes = 16 * 1024 * 1024;

    // Bytes gathered for one handle: they go to the service as one write at offset.
    struct run {
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
    };

    // The handle (of inode ino) gathers its writes from now on.
    void start(std::uint32_t handle, fuse_ino_t ino);
    // The handle is let go; what it gathered must have been taken first.
    void end(std::uint32_t handle);
    bool gathers(std::uint32_t handle) const;
    // Held while a handle's writes are gathered, taken and sent, so they reach the service in the
    // order they came; null for a handle that does not gather.
    std::shared_ptr<std::mutex> order_of(std::uint32_t handle) const;
    // Gathers the write when it follows what the handle holds (or the handle holds nothing) within
    // the bounds; false when it must go as it comes (after what is gathered).
    bool add(std::uint32_t handle, std::uint64_t offset, drv::byte_span data);
    // The file's handles gather no more (what they hold must have been taken first): a file given
    // its size before it is written streams to the server as its writes come, each as it comes.
    void stop(fuse_ino_t ino);
    // Takes what the handle gathered (nullopt when nothing).
    std::optional<run> take(std::uint32_t handle);
    // The handles holding gathered bytes: of inode ino, or of every inode.
    std::vector<std::uint32_t> holding(std::optional<fuse_ino_t> ino = std::nullopt) const;
    // A gathered write of the handle the service refused, sent on behalf of another call: its errno,
    // answered at the handle's next flush or fsync (and then forgotten).
    void set_failed(std::uint32_t handle, int err);
    int take_failure(std::uint32_t handle);

private:
    struct entry {
        fuse_ino_t ino = 0;
        run gathered;
        int failure = 0;
        bool stopped = false;
        std::shared_ptr<std::mutex> order = std::make_shared<std::mutex>();
    };
    mutable std::mutex mu_;
    std::unordered_map<std::uint32_t, entry> handles_;
    std::size_t total_ = 0;
};

} // namespace qmfs
