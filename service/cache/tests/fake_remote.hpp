/*
 * Test doubles for the cache store's fetch callback. A remote_file holds a file's server bytes and
 * travels as the fetch context; fake_remote answers range and block fetches from it, records each
 * range fetch under its mutex, and can answer short by short_by bytes. Block fetches push their
 * bytes into `store`, so that pointer must be set before any block-list fetch. temp_folder gives a
 * test a scratch folder that is deleted with it.
 */
#pragma once

#include "service/cache/cache_fs.hpp"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

// The server side of a cached file: its bytes, as the store's fetches see them.
struct remote_file {
    std::vector<std::uint8_t> data;

    static remote_file pattern(std::size_t size, std::uint8_t seed)
    {
        remote_file f;
        f.data.resize(size);
        for (std::size_t i = 0; i < size; ++i)
            f.data[i] = static_cast<std::uint8_t>((i * 7 + i / 251 + seed) & 0xff);
        return f;
    }
};

struct fetch_call {
    void* context;
    std::uint64_t offset;
    std::uint32_t length;
    bool continuation;
    bool operator==(const fetch_call&) const = default;
};

// Fetch callback over remote_file contexts; records every fetch and can answer short.
class fake_remote : public icache_fs_callback {
public:
    void on_blocks_missing(void*, std::uint32_t, const std::uint16_t*, std::uint32_t count, std::uint64_t) override
    {
        std::lock_guard guard(lock);
        missing_calls += count;
    }

    std::uint32_t read_range(void* context, void* dest, std::uint64_t offset, std::uint32_t length,
                             bool continuation) override
    {
        auto* file = static_cast<remote_file*>(context);
        {
            std::lock_guard guard(lock);
            calls.push_back({context, offset, length, continuation});
        }
        // Bytes left from offset to the end, or 0 at or past it: size 100, offset 90 and length 20
        // give 10.
        std::uint64_t have = offset < file->data.size() ? file->data.size() - offset : 0;
        std::uint32_t give = static_cast<std::uint32_t>(std::min<std::uint64_t>(have, length));
        // A give of 10 with short_by 3 becomes 7, and a short_by at or above give leaves 0.
        if (short_by && give > 0)
            give = give > short_by ? give - short_by : 0;
        std::memcpy(dest, file->data.data() + offset, give);
        return give;
    }

    bool read_blocks(void* context, std::uint32_t first, const std::uint16_t* offsets, std::uint32_t count,
                     std::uint64_t size) override
    {
        auto* file = static_cast<remote_file*>(context);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Each offset is relative to block `first`. The length is clipped at size, so the
            // file's last block can be partial.
            std::uint64_t start = (std::uint64_t{first} + offsets[i]) * cache_block_size;
            std::uint64_t length = std::min<std::uint64_t>(cache_block_size, size - start);
            // Only the list's last block is shortened.
            if (short_by && i + 1 == count)
                length -= std::min<std::uint64_t>(length, short_by);
            store->receive(file->data.data() + start, static_cast<std::uint32_t>(length));
        }
        // Counts block-list fetches, not blocks.
        ++block_calls;
        return true;
    }

    int grow_decision(std::uint32_t total_wanted, std::uint32_t& ceiling) override
    {
        std::lock_guard guard(lock);
        wanted.push_back(total_wanted);
        ceiling = this->ceiling;
        return decision;
    }

    bool keeps_fetched(void*) override { return keep; }

    std::vector<fetch_call> take_calls()
    {
        std::lock_guard guard(lock);
        // Returns the recorded fetches and empties the log, so the next check sees only later
        // fetches.
        return std::exchange(calls, {});
    }

    std::mutex lock;
    std::vector<fetch_call> calls;
    std::vector<std::uint32_t> wanted;
    std::uint32_t missing_calls = 0;
    std::uint32_t block_calls = 0;
    std::uint32_t short_by = 0;
    int decision = grow_normal;
    bool keep = false;
    std::uint32_t ceiling = 0xFFFFFFFFu;
    cache_fs* store = nullptr;
};

// A temporary folder removed at the end.
class temp_folder {
public:
    temp_folder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-cache-XXXXXX").string();
        // mkdtemp creates the folder and writes its unique name over the XXXXXX in the buffer.
        path_ = ::mkdtemp(pattern.data());
    }
    ~temp_folder()
    {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing.
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

