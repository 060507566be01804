#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The private file behind a cache store. The file is sparse: its store reserves each part with
// reserve() before the first store through a mapping reaches it, so such a store can never meet a
// full disk (that would be SIGBUS, not an error), and the disk holds only the parts in use.
class backing_file {
public:
    backing_file() = default;
    ~backing_file() { remove(); }
    backing_file(const backing_file&) = delete;
    backing_file& operator=(const backing_file&) = delete;

    // Deletes whatever is at the path and creates the file new (0600) and bytes long; fails when
    // the disk has less room than that.
    bool create(const std::string& path, std::uint64_t bytes);
    // Lengthens the file to bytes (nothing reserved); on failure the file keeps its old size.
    bool grow(std::uint64_t bytes);
    // Gives the bytes at offset their disk space; false when the disk is full.
    bool reserve(std::uint64_t offset, std::uint64_t length);
    // Closes and deletes the file.
    void remove();

    // Maps length bytes at offset read-write and shared; null on failure.
    std::byte* map(std::uint64_t offset, std::size_t length) const;
    static void unmap(std::byte* base, std::size_t length);
    // Copies through the file itself rather than a mapping: no page fault per page, and a whole
    // page written needs no read of its old bytes. The mappings see the same bytes. True when all
    // length bytes moved; the file must already be that long (and reserved, for a write).
    bool write_at(const void* data, std::size_t length, std::uint64_t offset) const;
    bool read_at(void* data, std::size_t length, std::uint64_t offset) const;
    // The data written so far are on the disk.
    bool sync_data() const;
    // Bytes free for this process on the file system holding the file; -1 when unknown.
    std::int64_t free_bytes() const;

    // A new read-only descriptor of the same file (-1 on failure): what another process reads the
    // cache through.
    int open_reader() const;

    bool is_open() const { return fd_ >= 0; }
    std::uint64_t size() const { return size_; }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string path_;
};
