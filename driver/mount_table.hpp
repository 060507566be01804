#pragma once
// The mount table of this process's namespace, as far as qmfs needs it.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qmfs {

// {major:minor, mount point} of every mount.
std::vector<std::pair<std::string, std::string>> mounts();

// Detaches every mount under folder: what a qmfs that died left behind (their file systems no
// longer answer, and a new volume cannot mount over them).
void detach_mounts_under(const std::filesystem::path& folder);

} // namespace qmfs
