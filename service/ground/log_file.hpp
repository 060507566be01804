#pragma once
// The service log's file on disk: its folder is made when missing, and the file is bounded: past
// max_bytes it becomes "<log>.1" (the older ones move up to "<log>.<kept>", the oldest goes) and a
// new file starts.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct log_file_limits {
    std::uint64_t max_bytes = 8ull << 20;
    unsigned kept = 3;
};

// Appends the entries in one write each; false when the file could not be opened.
bool append_log_entries(const std::filesystem::path& path, const std::vector<std::string>& entries,
                        const log_file_limits& limits);
