// '/'-separated remote path helpers, on wide (UTF-16) and narrow (server code page) text.
#pragma once

#include <string>
#include <string_view>

// The path without its last character when that is '/' (one slash at most).
std::u16string remove_trailing_slash(std::u16string_view path);
std::string remove_trailing_slash(std::string_view path);

// "/" for an empty path; the path when it ends with '/'; else the path and '/'.
std::u16string add_trailing_slash(std::u16string_view path);
std::string add_trailing_slash(std::string_view path);

// "/" for an empty path; the path when it begins with '/'; else '/' and the path.
std::u16string add_leading_slash(std::u16string_view path);
std::string add_leading_slash(std::string_view path);

// Splits at the last '/': parent = text before it, name = text after it. Without '/', parent is
// the whole path and name is empty.
void split_remote_path(std::u16string_view path, std::u16string& parent, std::u16string& name);

// The text of path after the first occurrence of add_trailing_slash(folder); empty when it does
// not occur.
std::u16string relative_remote_name(std::u16string_view path, std::u16string_view folder);
