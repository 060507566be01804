#pragma once
// Where mounted drives show in the file system. A drive letter X is the link "<DriveRoot>/X" to the
// drive's volume (the FUSE mount qmfs makes at the device path); a folder mount point is a bind
// mount of the volume onto the folder. The service runs as root and clients name the folders, so a
// folder is taken only when it is absolute, reached without symlinks, empty or new, and owned by
// the client (root may use any).

#include "platform/unique_fd.hpp"
#include "protocol/letter_links.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace volumes {

// Makes the link to device; a link already leading there is kept, a stale link (its volume gone)
// is replaced, anything else refused. errno-style error on failure, 0 on success.
int define_letter(const std::filesystem::path& drive_root, char16_t letter, const std::filesystem::path& device);
// Removes the link when it still leads to device; 0, or the error.
int remove_letter(const std::filesystem::path& drive_root, char16_t letter, const std::filesystem::path& device);

// A bind mount made on a folder, as it was made: the folder's parent and the folder itself (kept
// open from the check on), and the id of the mount. The client may rename or replace anything on
// the path meanwhile; the unmount acts through these alone.
struct folder_mount {
    platform::unique_fd parent;
    platform::unique_fd folder;  // the folder under the mount
    platform::unique_fd volume;  // the mount itself: while it is open, its id is no other mount's
    std::string name;            // the folder's name in parent
    std::uint64_t mount_id = 0;
    bool created = false;        // the folder did not exist and was made for the mount
};

// At start, after a crash: detaches the volumes under volume_folder whose driver is gone, and removes
// the letter links under drive_root that lead into volume_folder to no live volume.
void clean_after_crash(const std::filesystem::path& drive_root, const std::filesystem::path& volume_folder);

struct folder_result {
    int error = 0;             // 0 on success, else an errno value
    std::string reason;        // why the folder was refused
    std::shared_ptr<folder_mount> mount;
};

// Checks the folder for a mount by uid and makes it when missing (owned by uid), then binds device
// onto it. The bind goes to the very folder that was checked, even if the path changes meanwhile.
folder_result mount_to_folder(const std::filesystem::path& folder, const std::filesystem::path& device, uid_t uid);
// Only the check (nothing is made or mounted): empty reason when the folder may be used.
std::string check_mount_folder(const std::filesystem::path& folder, uid_t uid);
// Detaches the mount when it is still the one on top of the folder, then removes the folder when
// the mount made it and it is still that folder. 0, or the error of the detach (EBUSY when another
// mount covers ours). The mount is let go either way.
int unmount_folder(folder_mount& mount);
// The id of the mount an open descriptor is on (from /proc/self/fdinfo).
std::optional<std::uint64_t> mount_id_of(int fd);

} // namespace volumes
