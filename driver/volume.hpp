#pragma once
// One mounted drive: a FUSE session at <run>/dev/CVDrv%04u served by its own thread, whose file
// operations become driver requests for the service.

#include "driver/inode_table.hpp"
#include "driver/kept_attributes.hpp"
#include "driver/known_folders.hpp"
#include "protocol/driver_records.hpp"
#include "driver/cache_file_reads.hpp"
#include "driver/gathered_writes.hpp"
#include "driver/request_channel.hpp"
#include "driver/running_calls.hpp"

#include <fuse_lowlevel.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qmfs {

// Largest read and write the kernel sends. Large reads cut the round trips to the service; a write
// request (28 bytes of head) or a read reply (23 bytes of head) of this size still fits the pipe
// and socket send buffers (sized at twice the largest pipe message) in one message.
constexpr std::uint32_t max_io = 1024 * 1024;
// Largest read the kernel sends: a read answered from the cache file is spliced into the device,
// and the whole reply (its head, and the data of up to one more cache block than it spans) must
// fit a pipe of the size any process may have (1 MiB) in pages, or it is copied after all.
constexpr std::uint32_t max_read_io = 896 * 1024;
// Reads of max_io the kernel keeps in flight ahead of a sequential reader: the service answers two
// reads of a drive side by side, so the next read is on its way while one is being answered.
constexpr std::uint32_t read_ahead_reads = 2;
// Threads serving one volume's kernel requests at most. Each waits for its own reply, so a service
// that stopped answering holds one thread per waiting program until the call's deadline; the
// threads beyond those keep reading the kernel's interrupts and answering from what the driver knows.
constexpr unsigned max_session_threads = 64;

struct volume_options {
    std::uint32_t index = 0;
    std::uint32_t sequence = 0; // of the mount record, for the acknowledgement
    uid_t uid = 0;              // owner of every file: the client that mounted the drive
    gid_t gid = 0;
    bool read_ahead = true;
    std::u16string label;
};

// A folder opened by opendir, with its listing once read.
struct open_dir {
    std::uint32_t handle = 0;
    std::mutex mu;
    bool listed = false;
    std::vector<drv::dir_entry> entries;
};

class volume {
public:
    // on_gone runs on the volume's thread once the session has ended and drive-gone was sent.
    volume(volume_options options, request_channel& channel, std::function<void(std::uint32_t)> on_gone);
    ~volume();
    volume(const volume&) = delete;
    volume& operator=(const volume&) = delete;

    // Mounts on the volume's own thread, acknowledges the mount record, then serves until unmounted.
    void start();
    // Lets the volume go: every mount of it is detached; the session ends when the last open file
    // closes, then kind 9 is sent.
    void stop();
    bool finished() const { return finished_; }
    // The session has ended: only the volume's last steps remain (drive gone, its folder removed).
    bool ending() const { return ending_; }

    std::uint32_t index() const { return opt_.index; }
    std::uint16_t generation() const { return drv::generation_of_sequence(opt_.sequence); }
    uid_t uid() const { return opt_.uid; }
    gid_t gid() const { return opt_.gid; }
    bool read_ahead() const { return opt_.read_ahead; }
    const struct timespec& mounted_at() const { return mounted_at_; }
    std::filesystem::path mount_path() const;

    std::atomic<bool> write_protected{false};
    inode_table inodes;
    known_folders folders;
    kept_attributes kept;
    running_calls calls;
    cache_file_reads cache_reads;
    gathered_writes gathered;

    // Sends a request built for this drive and waits for its reply within the bounds of the call the
    // thread serves; nullopt when the service is gone or the bounds are spent first.
    channel_reply call(drv::byte_vector request) { return channel_.call(std::move(request)); }
    channel_reply call(drv::byte_vector head, drv::byte_span body) { return channel_.call(std::move(head), body); }
    std::vector<channel_reply> call_series(drv::byte_vector request, const std::function<bool(drv::byte_span)>& continues,
                                           std::size_t max_bytes)
    {
        return channel_.call_series(std::move(request), continues, max_bytes);
    }
    // How long a call may wait for the service in all.
    std::chrono::milliseconds answer_bound() const { return channel_.answer_bound(); }
    // Cleanup and close: they reach the service even once the call's bounds are spent.
    channel_reply give_back(drv::byte_vector request) { return channel_.give_back(std::move(request)); }
    drv::request_header header(drv::request_kind kind, std::uint32_t handle = 0) const
    {
        return {kind, opt_.index, 0, handle, generation()};
    }

    // Files opened by the kernel: the service handle -> inode, for change notices.
    void file_opened(std::uint32_t handle, fuse_ino_t ino);
    void file_closed(std::uint32_t handle);
    // The inode of a file open under this service handle.
    std::optional<fuse_ino_t> inode_of(std::uint32_t handle);
    // Whether the kernel holds the inode open under any handle.
    bool is_open(fuse_ino_t ino);
    // Drops the kernel's cached data of a file that changed on the server. It can wait for a read in
    // progress, so it never runs on the device thread.
    void invalidate(fuse_ino_t ino);

    // Shared: a readdir may still be finishing (its reply already sent) when releasedir takes the
    // folder out of the table.
    std::uint64_t add_dir(std::shared_ptr<open_dir> dir);
    std::shared_ptr<open_dir> dir(std::uint64_t fh);
    std::shared_ptr<open_dir> take_dir(std::uint64_t fh);

private:
    void run();
    bool mount_session();
    static void widen_read_ahead(const std::string& device);
    void unmount_all();

    volume_options opt_;
    request_channel& channel_;
    std::function<void(std::uint32_t)> on_gone_;
    struct timespec mounted_at_ {};

    std::mutex mu_;
    fuse_session* session_ = nullptr;
    std::string device_id_; // "major:minor" of the mounted file system
    bool stop_requested_ = false;
    std::atomic<bool> ending_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;

    std::mutex handles_mu_;
    std::unordered_map<std::uint32_t, std::pair<fuse_ino_t, unsigned>> open_files_;
    std::unordered_map<std::uint64_t, std::shared_ptr<open_dir>> dirs_;
    std::uint64_t next_dir_ = 1;
};

// The operation table every volume's session uses.
const fuse_lowlevel_ops& volume_operations();

} // namespace qmfs
