#pragma once
// The letters and folder mount points of mounted drives, kept where a crash handler can reach
// them: fixed slots, filled and emptied by the drive manager, read without locks or allocation.

#include <string_view>

namespace dismount_slots {

inline constexpr int slot_count = 128;
inline constexpr int path_room = 1024;

// A slot for a letter link (is_folder false) or a folder mount point; -1 when none is free or the
// path does not fit. A folder mount is reached through mount_fd, a descriptor of the mount itself,
// never through its path: the path may lead elsewhere by the time of a crash.
int add(std::string_view path, bool is_folder, int mount_fd = -1);
void remove(int slot);
// Async-signal-safe: removes every link and detaches every folder mount still listed; false when
// one of them could not be (a link already gone counts as removed).
bool release_all() noexcept;

} // namespace dismount_slots
