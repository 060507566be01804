#pragma once
// A local file's whole contents, read and written as bytes.

#include <filesystem>
#include <string>

namespace testsupport {

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

}  // namespace testsupport
