#pragma once
// Nodes of a drive's cached file tree: entries, files, folders, and the binding of a file to its
// cached data.

#include "service/cache/sync_io.hpp"
#include "service/cache/writer_stream.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct cached_file;

namespace filesys {

class geometry;
struct file;
struct folder;

enum entry_flags : uint8_t {
    new_local = 0x01,      // created on the drive, not yet seen in a listing
    delete_pending = 0x02, // a delete is queued, or a rename replaced the entry
    deleted = 0x04,        // gone on the server; kept while held
    stale = 0x08,          // missing from the last listing; kept while held
    opened = 0x10,         // returned to the driver
};
inline constexpr uint8_t invisible_flags = delete_pending | deleted | stale;

struct entry {
    virtual ~entry() = default;
    virtual folder* as_folder() { return nullptr; }
    virtual file* as_file() { return nullptr; }

    bool visible() const { return (flags & invisible_flags) == 0; }

    std::u16string name;
    std::string remote_path;
    // Last-modified, created, last-accessed; -1 = none. Atomic: writes and truncation mark a file
    // modified outside its folder's lock, and a change of its entries marks a folder.
    std::atomic<int64_t> times[3] = {-1, -1, -1};
    // Null for the root. A move to another folder changes it holding both folders' locks, so it is
    // read again under the lock it chose (geometry::lock_parent).
    std::atomic<folder*> parent{nullptr};
    // Changed under the parent's lock; atomic because a folder reads its own bits under its own lock.
    std::atomic<uint8_t> flags{0};
    // Handles given to the driver plus queued changes naming the entry. Guarded by the parent's lock
    // (the geometry lock for the root).
    uint32_t open_count = 0;
    // The driver's handles among them (same lock): what keeps a file open for programs.
    uint32_t handles = 0;
    std::string short_name;
    uint32_t handle = 0; // the driver's 32-bit handle for this entry
};

enum file_state_flags : uint8_t {
    bound = 0x01,
    dirty = 0x02,
    uploading = 0x04,
    upload_queued = 0x08,
    streaming = 0x10,
};

// A file's binding to its cached data.
struct file_state {
    std::mutex lock;
    std::shared_ptr<::cached_file> cached;
    file* owner = nullptr;
    geometry* geo = nullptr;
    uint8_t flags = 0;
    // The file's upload while it is written (under `lock` for the geometry, its own lock inside).
    writer_stream writer;
    // How far the file is written in order from empty; 0 when it is not (under `lock`).
    uint64_t written_in_order = 0;
    // A write away from the file's start came before any stream (under `lock`, until the writing
    // handle's cleanup): a later write at the start begins no stream that the next write ends.
    bool written_elsewhere = false;
    // Its user cancelled the upload while the file was written: the upload that would follow its
    // close is given up instead (taken by that replay).
    std::atomic<bool> upload_cancelled{false};
    // The file's read-ahead stream, null when none. Its own lock, because the store asks for
    // missing data while writers hold the state lock.
    std::mutex stream_lock;
    sync_io::stream stream;
    // How far a read that misses fetches past its own block (under span_lock). Only once the
    // file's last miss went to the server directly: a stream's reader is served as it reads.
    std::mutex span_lock;
    sequential_detector::span_record span;
    std::atomic<bool> last_miss_direct{false};
};

struct file final : entry {
    file* as_file() override { return this; }
    // Written under the parent's lock; read by writers that hold only the file's state lock.
    std::atomic<uint64_t> size{0};
    file_state* state = nullptr;
};

struct folder final : entry {
    folder* as_folder() override { return this; }
    std::recursive_mutex lock;
    std::vector<entry*> children;
    uint64_t stamp = ~0ull;
    uint32_t list_tick = 0;
    // Open handles and queued changes on entries anywhere below this folder.
    std::atomic<int32_t> pins{0};
    bool listed = false;
    // The server has shown this folder's contents at least once (a folder made here counts): its
    // children are what it held then.
    bool shown = false;
    // The last listing failed: the children stay as last shown, and the folder is looked at
    // again once the listing outdates, also on the open road.
    bool list_failed = false;
};

} // namespace filesys
