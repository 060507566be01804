// One step of the random-operation checker: what to do, on which path(s), with which bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace random_ops {

// open_unlink: open a file, unlink it, write through the descriptor, read it all back, close.
// rename_over_open: open the file at `to`, rename `path` onto it, read all the descriptor still holds.
// Both are drawn for files: the descriptor's file is what they check.
// set_times: the access and modification times of a file or folder, to a moment long past.
// chmod: the permission bits of a file or folder.
enum class op_kind { create, write, truncate, rename, unlink, mkdir, rmdir, read, stat, list, open_unlink, rename_over_open,
                     set_times, chmod };
constexpr std::size_t op_kind_count = 14;
const char* name(op_kind k);

struct operation {
    op_kind kind = op_kind::stat;
    std::string path;          // relative to the folder the operation runs in
    std::string to;            // rename's new name
    std::uint64_t offset = 0;  // write, read, open_unlink
    std::uint64_t length = 0;  // write, read, open_unlink; truncate's new size
    std::uint64_t fill = 0;    // write, open_unlink: seed of the bytes written
    std::int64_t seconds = 0;  // set_times: the modification time (the access time is a day earlier)
    std::uint32_t nanos = 0;   // set_times
    std::uint32_t mode = 0;    // chmod
};

// The bytes a write puts down: a function of fill and length only, so both sides write the same.
std::string write_bytes(const operation& op);

// "write f0 @4096+512", for failure messages and replay.
std::string describe(const operation& op);

}  // namespace random_ops
