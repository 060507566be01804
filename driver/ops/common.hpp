#pragma once
// What the FUSE operations share: the volume of a request, the open-or-create round trip with its
// errno, close and cleanup, and attributes from an open reply.

#include "protocol/driver_records.hpp"
#include "driver/volume.hpp"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace qmfs::ops {

constexpr double attr_timeout = 1.0;

// The longest name one entry may have, in bytes of UTF-8 (what statfs reports).
constexpr std::size_t max_name_bytes = 255;

// The largest size a file may take (what the service's cache holds, 1 TiB); a larger size or a write
// beyond it is EFBIG, as on a local disk whose limit it passes.
constexpr std::uint64_t max_file_bytes = std::uint64_t(1) << 40;

volume& vol(fuse_req_t req);

// An open-or-create request for a path of the volume. Its reply, or the errno to answer.
struct open_args {
    std::uint32_t options = 0;
    std::uint32_t access = 0;
    drv::disposition disp = drv::disposition::open;
    bool for_lookup = false; // a bad path then reads as "no such entry"
};
std::variant<drv::create_reply, int> open_entry(volume& v, const std::string& path, const open_args& args);

// The errno of an open status.
int open_errno(drv::open_status status, bool for_lookup);

void close_entry(volume& v, std::uint32_t handle);
void cleanup_entry(volume& v, std::uint32_t handle, bool write_side, bool read_side);
// Cleanup and close in one request: a handle let go costs one round trip to the service, not two.
void release_entry(volume& v, std::uint32_t handle, bool write_side, bool read_side);

// A write through the service, all of it or none: 0 or the errno to answer.
int write_to_service(volume& v, std::uint32_t handle, std::uint64_t offset, drv::byte_span data);
// What the open fh gathered (see gathered_writes) goes to the service, waited for to the answer bound
// whatever signal the calling program gets; the caller holds the handle's order. 0 or the errno of
// the failed write (a run the service did not answer stays gathered).
int send_gathered_locked(volume& v, fuse_ino_t ino, std::uint64_t fh);
// The same for a flush or fsync of the handle: 0, or the errno of its failed gathered write (sent
// now or for another call since the last flush).
int send_gathered(volume& v, fuse_ino_t ino, std::uint64_t fh);
// Everything gathered for the inode goes to the service before another call reaches the file there;
// a failure is kept for its handle's next write, flush or fsync.
void send_gathered_of(volume& v, fuse_ino_t ino);

// Open the entry, delete it (set information, class 1), cleanup, close: 0 or the errno.
int delete_entry(volume& v, const std::string& path, bool folder);
// Unlink and rmdir through delete_entry.
void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder);

// Attributes from an open reply (the owner is the volume's owner), with the times and mode a
// program set on the entry where they still stand.
struct stat attributes(volume& v, fuse_ino_t ino, const drv::create_reply& r);
struct stat root_attributes(volume& v);
fuse_entry_param entry_of(volume& v, fuse_ino_t ino, const drv::create_reply& r);

// What the service shows of an entry, as the kept times and mode compare it.
kept_attributes::service_view service_view_of(const drv::create_reply& r);

// The entry at path changed through this driver: `content` when its entries changed, so that its
// modification time is the service's again.
void changed_here(volume& v, const std::string& path, bool content);
// The file at path was written, made or truncated through this driver just now: now is its
// modification time, to the clock's full resolution.
void written_here(volume& v, const std::string& path);
// An entry was made here at path with the mode the program asked for; nothing kept for an earlier
// entry of that name stands for it.
void made_with_mode(volume& v, const std::string& path, const drv::create_reply& r, mode_t mode);

// The time of day, for the change time of what a program sets.
struct timespec wall_clock();

// An entry came, went or moved at path: its folder's modification time is the service's again.
void entry_changed_in_folder(volume& v, const std::string& path);

// The path of an inode, or nullopt when it no longer has one.
std::optional<std::string> path_of(volume& v, fuse_ino_t ino);
// The path of a child, or nullopt for a name the service cannot take (EINVAL) or that is longer than
// max_name_bytes (ENAMETOOLONG).
std::optional<std::string> child_path(volume& v, fuse_ino_t parent, const char* name, int& err);

// The path of a child the operation will create, delete or rename: answers EROFS on a
// write-protected volume, or the name's error, and gives nullopt then.
std::optional<std::string> writable_child(fuse_req_t req, volume& v, fuse_ino_t parent, const char* name);

// The attributes of a path by an open without the write bit and a close; answers the error and gives
// nullopt when there is none.
std::optional<drv::create_reply> stat_entry(fuse_req_t req, volume& v, const std::string& path);

// An entry as getattr shows it: the service's answer (or what this driver knows of an open file
// that lost its path, then without a path) and how long the kernel may keep it.
struct shown_entry {
    std::optional<std::string> path;
    drv::create_reply reply;
    double timeout = attr_timeout;
};
// The entry's attributes as the service shows them now; answers the error and gives nullopt when
// there are none.
std::optional<shown_entry> current_entry(fuse_req_t req, volume& v, fuse_ino_t ino);
// Replies the attributes of an entry current_entry gave.
void reply_attributes(fuse_req_t req, volume& v, fuse_ino_t ino, const shown_entry& shown);

// When what the service answers now stops standing for its answer: attr_timeout from now.
std::chrono::steady_clock::time_point attr_deadline();

// What the driver keeps of a reply to an open: the entry's kind, times and (a file's) size, answered
// in place of the service's for attr_timeout.
void remember_times(volume& v, fuse_ino_t ino, const drv::create_reply& r);

// readdir and readdirplus: the open folder's listing from offset off, with attributes when plus.
void fill_dir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus);

// fi->fh of an open file: the service handle, whether it was opened for writing, and a serial of
// the open (the service gives every open of a file the same handle).
std::uint64_t file_fh(std::uint32_t handle, bool write);
std::uint32_t fh_handle(std::uint64_t fh);
bool fh_write(std::uint64_t fh);

// Whether an open's writes bypass the kernel's page cache: a handle that cannot read (nor be mapped)
// gains nothing from the pages, and its writes then reach the service straight from the writer's
// buffer, one copy fewer, in requests as large as the writer's (the kernel drops cached pages of
// the range that other handles hold).
inline bool write_only(int open_flags) { return (open_flags & O_ACCMODE) == O_WRONLY; }

} // namespace qmfs::ops
