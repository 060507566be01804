#pragma once
// Where the service shows a drive letter and the GUI looks for it: the letter X is the link
// "<DriveRoot>/X" to the drive's volume.

#include <filesystem>

namespace volumes {

// The link of a letter ("x" and "X:" both name X).
std::filesystem::path letter_link(const std::filesystem::path& drive_root, char16_t letter);

// The link exists and leads to a live mount (another file system than the drive root's).
bool letter_in_use(const std::filesystem::path& drive_root, char16_t letter);
// The same for a link given by its path.
bool live_mount_behind(const std::filesystem::path& drive_root, const std::filesystem::path& link);

} // namespace volumes
