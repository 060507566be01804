// Paths deeper than one system call takes (PATH_MAX), reached one name at a time below a folder.
#pragma once

#include "platform/unique_fd.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Names of a path of `levels` names and `bytes` bytes, slashes included: "l00xxx", "l01xxx"...
std::vector<std::string> deep_names(std::size_t levels, std::size_t bytes);

// Opens the folder that the first `depth` names lead to below base.
platform::unique_fd open_deep(const std::filesystem::path& base, const std::vector<std::string>& names,
                              std::size_t depth);

// Makes the folders of the first `depth` names below base (those missing); false on a failure,
// with errno.
bool make_deep(const std::filesystem::path& base, const std::vector<std::string>& names, std::size_t depth);

// The contents of the file the names lead to, or nothing when it or a folder on the way is missing.
std::optional<std::string> read_deep(const std::filesystem::path& base, const std::vector<std::string>& names);

// Writes the file the names lead to (its folders must exist); false on a failure, with errno.
bool write_deep(const std::filesystem::path& base, const std::vector<std::string>& names, const std::string& text);

bool exists_deep(const std::filesystem::path& base, const std::vector<std::string>& names);

}  // namespace testsupport
