#pragma once
// Beside a drive's cache file, which of its files hold data the server has not received: the
// drive, its owner, each file's path and size, where its blocks lie in the cache file and which
// copy of the server's it was based on. A service that dies leaves it behind for the next start,
// which delivers those files or keeps them for their owner.
//
// The file is a run of records, each [u32 length][u32 CRC-32 of the payload][payload], appended as
// files change; the last record of a file stands. A record cut short by a kill fails its length or
// checksum and ends the reading there, so the journal reads as it was before that record. When the
// dead records outweigh the live ones, the journal is written anew beside itself and renamed over.

#include "platform/unique_fd.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace filesys {

// The server's copy a changed file started from.
struct unsent_base {
    bool exists = false; // false: the file was made on the drive
    std::uint64_t size = 0;
    std::int64_t mtime = -1; // seconds, as the server's listing showed it; -1 unknown

    bool operator==(const unsent_base&) const = default;
};

struct unsent_file {
    // Where a 64 KiB piece of the file lies: a block of the cache file (its number from 0), or one
    // of these.
    static constexpr std::int32_t absent = -1; // the server's bytes, unchanged
    static constexpr std::int32_t hole = -2;   // zeros

    std::string path;        // on the drive, from its root ("/dir/file"), as the server names it
    std::uint64_t size = 0;
    unsent_base base;
    std::vector<std::int32_t> blocks; // one per piece, up to the size

    bool operator==(const unsent_file&) const = default;
};

struct unsent_drive {
    std::string drive;   // its letter ("X:") or its folder, as the drive table names it
    std::uint32_t owner = 0;
    std::u16string site; // the site text it was mounted with

    bool operator==(const unsent_drive&) const = default;
};

class unsent_journal {
public:
    unsent_journal() = default;
    unsent_journal(const unsent_journal&) = delete;
    unsent_journal& operator=(const unsent_journal&) = delete;
    ~unsent_journal();

    // Makes the journal new at path (0600) naming the drive; false when it cannot be written.
    bool create(const std::string& path, const unsent_drive& drive);
    bool is_open() const;
    // Records the file's state under its key, when it differs from the last one recorded; false
    // when it could not be written.
    bool put(std::uint64_t key, const unsent_file& file);
    // What was last recorded under the key.
    std::optional<unsent_file> recorded(std::uint64_t key) const;
    // The file's data reached the server, or went elsewhere: nothing left to deliver.
    void drop(std::uint64_t key);
    // What was recorded is on the disk (the records and the journal's name in its folder).
    bool sync();
    // Closes and deletes the journal: the drive left nothing undelivered.
    void remove();

    struct contents {
        unsent_drive drive;
        std::map<std::uint64_t, unsent_file> files;
    };
    // What a journal holds, up to its first damaged record; nullopt when it names no drive.
    static std::optional<contents> read(const std::string& path);

    // Bounds of what a record may hold (a journal is read back by root).
    static constexpr std::uint32_t max_record_bytes = 80u << 20;
    static constexpr std::uint32_t max_text_bytes = 64u << 10;
    static constexpr std::size_t max_files = 1u << 20;

    // Record layouts, for tests.
    static std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& payload);
    static std::vector<std::uint8_t> encode_drive(const unsent_drive& drive);
    static std::vector<std::uint8_t> encode_put(std::uint64_t key, const unsent_file& file);
    static std::vector<std::uint8_t> encode_drop(std::uint64_t key);

private:
    bool append(const std::vector<std::uint8_t>& record);
    // Writes the live records anew when the dead ones outweigh them (under lock_).
    void compact_if_due();

    mutable std::mutex lock_;
    platform::unique_fd fd_;
    std::string path_;
    unsent_drive drive_;
    std::map<std::uint64_t, unsent_file> files_;
    std::map<std::uint64_t, std::uint64_t> sizes_; // bytes of each file's standing record
    std::uint64_t written_ = 0;   // bytes in the file
    std::uint64_t live_ = 0;      // bytes of the records that still stand
    bool synced_name_ = false;    // the journal's folder entry is on the disk
};

} // namespace filesys
