// '/'-separated remote path helpers, on wide (UTF-16) and narrow (server code page) text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The path without its last character when that is '/' (one slash at most).
std::u16string remove_trailing_slash(std::u16string_view path);
std::string remove_trailing_slash(std::string_view path);

// "/" for an empty path; the path when it ends with '/'; else the path and '/'.
std::u16string add_trailing_slash(std::u16string_view path);
std::string add_trailing_slash(std::string_view path);

// "/" for an empty path; the path when it begins with '/'; else '/' and the path.
std::u16string add_leading_slash(std::u16string_view path);
std::string add_leading_slash(std::string_view path);

// The path without its first character when that is '/' (one slash at most).
std::u16string remove_leading_slash(std::u16string_view path);
std::string remove_leading_slash(std::string_view path);

// add_trailing_slash(first) followed by remove_leading_slash(second).
std::u16string join_remote_path(std::u16string_view first, std::u16string_view second);
std::string join_remote_path(std::string_view first, std::string_view second);

// Splits at the last '/': parent = text before it, name = text after it. Without '/', parent is
// the whole path and name is empty.
void split_remote_path(std::u16string_view path, std::u16string& parent, std::u16string& name);

// The text of path after the first occurrence of add_trailing_slash(folder); empty when it does
// not occur.
std::u16string relative_remote_name(std::u16string_view path, std::u16string_view folder);
std::string relative_remote_name(std::string_view path, std::string_view folder);

// The first 12 UTF-16 units of text (the length of a short name); a character whose two units
// would be parted at the cut is left out whole.
std::u16string first_12_units(std::u16string_view text);

// Local path text in a code page: '\' becomes '/' (before the conversion, so a trail byte of a
// double-byte code page is never taken for one). False for a character the code page cannot hold
// or a NUL, either of which would name another file.
bool local_to_remote_bytes(std::u16string_view local, unsigned code_page, std::string& out);
// Remote bytes in a code page as local path text, '/' becoming '\'. False for invalid bytes.
bool remote_bytes_to_local(std::string_view bytes, unsigned code_page, std::u16string& out);

// The ranges of a block read: cache blocks of block_size bytes base + blocks[i] (ascending),
// merged into runs of consecutive blocks; the file's last block is cut to the file's end.
struct block_run {
    std::uint64_t offset;
    std::uint64_t length;
};
inline constexpr std::uint32_t block_size = 65536;
std::vector<block_run> block_runs(std::uint32_t base_block, const std::uint16_t* blocks, std::uint32_t count,
                                  std::uint64_t file_size);
