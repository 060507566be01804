#pragma once
// Names between Linux and the driver records: volume paths are UTF-8 with '/' inside qmfs and
// UTF-16 with '\' on the wire.

#include <optional>
#include <string>
#include <string_view>

namespace qmfs {

// A name a program gave for one entry: nullopt (EINVAL) when it is empty, "." or "..", holds a
// '\' (the service splits paths there) or is not valid UTF-8.
bool valid_name(std::string_view name);

// "a/b" joined with "c" -> "a/b/c"; the root is "".
std::string join_path(std::string_view parent, std::string_view name);

// One name in UTF-16; nullopt when it is not valid UTF-8.
std::optional<std::u16string> wire_name(std::string_view name);

// "a/b" -> u"\a\b"; the root -> u"\". nullopt when the path is not valid UTF-8.
std::optional<std::u16string> wire_path(std::string_view path);

// A name from a listing, for readdir: nullopt when it cannot be shown (invalid UTF-16, '/', '\',
// NUL, "." or "..").
std::optional<std::string> local_name(std::u16string_view name);

} // namespace qmfs
