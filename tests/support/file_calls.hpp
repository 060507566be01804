#pragma once
// Single file-system calls as a program makes them on a drive, for run_program: each answers 0 or
// -1 with errno set, so the program's end tells what the call saw.

#include <filesystem>
#include <string>

namespace testsupport {

// stat of path.
int stat_call(const std::filesystem::path& path);
// opendir and readdir to the end; with attributes, lstat of every entry too (as `ls -la`).
int list_call(const std::filesystem::path& folder, bool with_attributes = false);
// Opens path and reads it to its end; EILSEQ when it does not hold expected.
int read_call(const std::filesystem::path& path, const std::string& expected);
// Writes text as the whole of path (made when missing) and closes it.
int write_call(const std::filesystem::path& path, const std::string& text);

// How often what occurs in text (a log's lines, say).
std::size_t count_in(const std::string& text, const std::string& what);

}  // namespace testsupport
