// What one operation gave back, reduced to what two correct file systems must agree on.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace random_ops {

// errno values grouped into classes: file systems may pick a different number for the same refusal
// (EEXIST or ENOTEMPTY for a folder that is not empty), never a different kind of answer.
enum class error_class { ok, not_found, exists, not_empty, is_dir, not_dir, invalid, other };
constexpr std::size_t error_class_count = 8;

error_class classify(int err);
const char* name(error_class c);

// A modification time to the nanosecond.
struct stamp {
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
    bool operator==(const stamp&) const = default;
    auto operator<=>(const stamp&) const = default;
};
std::string to_string(const stamp& t);

struct outcome {
    error_class error = error_class::ok;
    int errno_value = 0;              // for messages only
    bool is_folder = false;           // stat
    std::int64_t size = -1;           // stat; size after write and truncate
    int mode = -1;                    // stat: the permission bits
    std::optional<stamp> mtime;       // stat; compared by the checker, which knows when it must agree
    std::string data;                 // read
    std::vector<std::string> names;   // list, sorted

    static outcome failed(int err);
};

// Empty when a and b agree, else what differs.
std::string difference(const outcome& target, const outcome& reference);

}  // namespace random_ops
