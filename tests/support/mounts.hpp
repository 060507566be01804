// The system's mounts as tests see them, and the polling wait the mount tests share.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Mount points of the system right now.
std::vector<std::string> mount_points();
// Whether a file system is mounted at p right now.
bool is_mount_point(const std::filesystem::path& p);
// Asks every 20 ms until the condition holds or the limit passes; its last answer.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testsupport
