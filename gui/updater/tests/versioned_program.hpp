#pragma once
// Program files that carry a version record, made from a copy of a system program with objcopy.

#include <filesystem>
#include <string>

namespace updater::test {

// Writes `path` as a copy of /bin/true with the section ".qm_version" holding `record`.
void make_versioned_program(const std::filesystem::path& path, const std::string& record);

// The record of an English program of version `version` ("1, 0, 0, 1").
std::string english_record(const std::string& version);

} // namespace updater::test
