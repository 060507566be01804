#pragma once
// Writes to a file made through this driver, gathered while each follows the one before and sent
// to the service as one: a program that writes a new file in small records (tar's 10 KiB) costs one
// request to the service, not one per record. What a handle gathered goes to the service before its
// flush (each close), fsync or release is answered, so a write that fails still reaches the program
// there, and before anything else of the file reaches the service (another open, a truncation, a
// delete). Bounded per handle and in all; a write past the bounds goes as it comes. The bytes were
// answered as written, so whichever call sends them waits for the service's answer whatever signal
// it gets; a run the service never answered goes back to its handle.
//
// Gathering costs the close a round trip to the driver (its flush), which a file written in one
// write (cp of a small file) never wins back. So a new file gathers only while most of the files
// made here lately took more than one write; every new file counts its writes for that.
//
// A handle here is the kernel's handle of one open (fi->fh), never the service's: the service gives
// every open of a file the same handle, so a reader's release would end the writer's gathering.

#include "protocol/driver_records.hpp"

#include <fuse_lowlevel.h>

#include <array>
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
    // Files made lately that decide whether the next one gathers, and how many of them must have
    // taken more than one write.
    static constexpr std::size_t files_looked_at = 16;
    static constexpr std::size_t files_written_in_pieces = 9;

    // Bytes gathered for one handle: they go to the service as one write at offset.
    struct run {
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
    };

    // Whether a file made now gathers its writes: most files made lately took several.
    bool worth_gathering() const;
    // The handle (of inode ino) that made its file counts its writes from now on, and gathers them
    // when `gather`.
    void start(std::uint64_t handle, fuse_ino_t ino, bool gather);
    // The handle is let go; what it gathered must have been taken first.
    void end(std::uint64_t handle);
    // Whether the handle's writes go through here (counted, and gathered or not).
    bool gathers(std::uint64_t handle) const;
    // Held while a handle's writes are gathered, taken and sent, so they reach the service in the
    // order they came; null for a handle that does not gather.
    std::shared_ptr<std::mutex> order_of(std::uint64_t handle) const;
    // A write of the handle came (it counts for worth_gathering).
    void count_write(std::uint64_t handle);
    // Gathers the write when the handle gathers and it follows what the handle holds (or the handle
    // holds nothing) within the bounds; false when it must go as it comes (after what is gathered).
    bool add(std::uint64_t handle, std::uint64_t offset, drv::byte_span data);
    // The file's handles gather no more (what they hold must have been taken first): a file given
    // its size before it is written streams to the server as its writes come, each as it comes.
    void stop(fuse_ino_t ino);
    // Takes what the handle gathered (nullopt when nothing).
    std::optional<run> take(std::uint64_t handle);
    // A run taken and not answered by the service goes back to its handle (under the handle's order,
    // so nothing was gathered since), to be sent again at its next flush or release.
    void put_back(std::uint64_t handle, run r);
    // The handles holding gathered bytes: of inode ino, or of every inode.
    std::vector<std::uint64_t> holding(std::optional<fuse_ino_t> ino = std::nullopt) const;
    // A gathered write of the handle that failed, sent on behalf of another call: its errno, answered
    // at the handle's next write, flush or fsync (and then forgotten).
    void set_failed(std::uint64_t handle, int err);
    int take_failure(std::uint64_t handle);

private:
    struct entry {
        fuse_ino_t ino = 0;
        run gathered;
        int failure = 0;
        bool stopped = false;
        std::uint64_t writes = 0;
        std::shared_ptr<std::mutex> order = std::make_shared<std::mutex>();
    };
    mutable std::mutex mu_;
    std::unordered_map<std::uint64_t, entry> handles_;
    std::size_t total_ = 0;
    // Of the files made lately, whether each took more than one write (a ring, oldest at next_).
    std::array<bool, files_looked_at> in_pieces_{};
    std::size_t looked_at_ = 0;
    std::size_t next_ = 0;
};

} // namespace qmfs
