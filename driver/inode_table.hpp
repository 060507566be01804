#pragma once
// The inodes a volume has handed to the kernel, each standing for a path from the volume root.
// Paths change with renames; an inode lives until the kernel forgets it.

#include <fuse_lowlevel.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qmfs {

class inode_table {
public:
    inode_table();

    // The inode for path, made when new; counts one kernel lookup. Remembers the size last seen.
    fuse_ino_t lookup(const std::string& path, bool is_folder, std::uint64_t size);
    std::optional<std::string> path_of(fuse_ino_t ino) const;
    // The kernel's lookups of the inode not forgotten yet; 0 for one it does not hold.
    std::uint64_t lookups(fuse_ino_t ino) const;
    void forget(fuse_ino_t ino, std::uint64_t nlookup);

    // The path and everything below it now live at to; an inode at to is unlinked first.
    void rename(const std::string& from, const std::string& to);
    // The path is gone; its inode keeps its number until forgotten but no longer has a path.
    void unlink(const std::string& path);

    // The file size as far as this driver knows it (open replies, writes, truncation).
    std::uint64_t known_size(fuse_ino_t ino) const;
    void set_size(fuse_ino_t ino, std::uint64_t size);
    // The size the service gave in a reply. While a handle here writes the file, its writes may have
    // gone past that size since the service answered (another program's open racing a write): the
    // known size only grows then. Otherwise it is the service's, less no byte gathered here.
    void set_service_size(fuse_ino_t ino, std::uint64_t size);
    // A handle that writes the file was opened or let go.
    void writer_opened(fuse_ino_t ino);
    void writer_closed(fuse_ino_t ino);
    // Times (FILETIME, -1 for none) from an open or a stat (set_seen): with the known size, what
    // fstat answers once the file has lost its path but is still open.
    struct file_times {
        std::int64_t modified = -1;
        std::int64_t accessed = -1;
    };
    file_times times(fuse_ino_t ino) const;
    void grow_to(fuse_ino_t ino, std::uint64_t end);
    // Writes gathered here and not yet sent reach end (0: none): the service's size of the file is
    // short of them meanwhile, and a lookup's does not shrink the known size below end.
    void set_unsent_end(fuse_ino_t ino, std::uint64_t end);

    // An entry's kind and times as the service last gave them, answered in place of the service's
    // until `until`: the kernel asks for a folder's attributes again after every entry made in it,
    // and for a file's with every time, owner and mode a program sets on it. A file's size is the
    // one this driver knows (its writes and truncations since count).
    void set_seen(fuse_ino_t ino, bool is_folder, file_times times, std::chrono::steady_clock::time_point until);
    struct seen_record {
        bool is_folder = false;
        file_times times;
        std::uint64_t size = 0;
        std::chrono::steady_clock::time_point until;
    };
    std::optional<seen_record> seen(fuse_ino_t ino, std::chrono::steady_clock::time_point now) const;
    // A lookup answered from what was seen: the inode of path, counted as one kernel lookup, with its
    // record; nullopt when there is none or it is past its time.
    std::optional<std::pair<fuse_ino_t, seen_record>> lookup_seen(const std::string& path,
                                                                  std::chrono::steady_clock::time_point now);
    // What was seen of the entry no longer stands: the server changed it.
    void forget_seen(fuse_ino_t ino);
    // An entry was made at path: the service gave its folder the entry's modification time.
    void entry_made(const std::string& path, std::int64_t modified);
    // The entry at path went or moved: its folder's times and its own are asked for again.
    void entry_changed(const std::string& path);

    // Subfolders of a folder as its last listing through this driver showed them and its changes
    // through this driver since; 0 while unknown (no listing is made just to count them).
    void set_subfolders(fuse_ino_t ino, std::uint32_t count);
    std::uint32_t subfolders(fuse_ino_t ino) const;
    // A folder came or went at path: its parent's known count follows.
    void subfolder_added(const std::string& path);
    void subfolder_removed(const std::string& path);

    // True when the kernel may keep the pages it cached for the file: the service shows the same
    // size and modification time as at the file's last open, and no write or truncation came
    // through this driver since. Remembers this open's size and time for the next one.
    bool keep_cache(fuse_ino_t ino, std::uint64_t size, std::int64_t mtime);
    // The file changed through this driver: its next open starts with an empty page cache.
    void forget_cached_pages(fuse_ino_t ino);

private:
    void count_subfolder(const std::string& path, int change);
    struct node;
    static void take_service_size(node& n, std::uint64_t size);

    struct node {
        std::string path;
        bool linked = true;
        std::uint64_t nlookup = 0;
        std::uint64_t size = 0;
        std::uint64_t unsent_end = 0;
        std::uint32_t writers = 0;
        file_times times;
        std::optional<std::uint32_t> subfolders;
        bool is_folder = false;
        // Until when `is_folder` and `times` stand for the service's.
        std::chrono::steady_clock::time_point times_until{};
        // Size and modification time at the last open, while the kernel's pages match them.
        bool pages_valid = false;
        std::uint64_t pages_size = 0;
        std::int64_t pages_mtime = -1;
    };

    // The node's record while it stands at now (the caller holds mu_).
    static std::optional<seen_record> fresh(const node& n, std::chrono::steady_clock::time_point now);
    // The node of the folder holding path, or null (the caller holds mu_).
    node* parent_node(const std::string& path);

    mutable std::mutex mu_;
    fuse_ino_t next_ = FUSE_ROOT_ID + 1;
    std::unordered_map<fuse_ino_t, node> nodes_;
    std::map<std::string, fuse_ino_t> by_path_; // ordered, so a folder's subtree is one range
};

} // namespace qmfs
