#pragma once
// Where the data of a change that never reached the server are kept for the drive's owner:
// <root>/<uid>/<drive>/<remote path>.<UTC time>, the owner's folder and all below it owned by the
// owner, 0700 folders and 0600 files. The root (<state>/recovered) belongs to root, so no user can
// swap the owner folders; below them every step is taken by descriptor without following a symlink
// and every file is made new, so whatever the owner puts there, the service (root) writes nowhere
// but into a new file of the owner's own folder.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace filesys {

struct recovery_owner {
    uid_t uid = 0;
    std::string drive; // how the user named the drive: its letter or its folder
};

class recovery_folder {
public:
    // An owner's folder holds at most limit_bytes (all ones: no limit but the disk's).
    recovery_folder(std::filesystem::path root, uint64_t limit_bytes);

    struct outcome {
        bool kept = false;
        std::string where; // the kept file's full path
        std::string why;   // when not kept
    };
    // Reads the next n bytes of the data into buffer; false when they cannot be read.
    using reader = std::function<bool(char* buffer, std::size_t n)>;
    // Writes size bytes from next into a new file named for the drive, the remote path and when.
    // Kept only whole: a failed write leaves nothing behind. The disk under the folder keeps at
    // least as much free room as the file takes, as the cache leaves on its own disk.
    outcome keep(const recovery_owner& owner, std::string_view remote_path, uint64_t size, const reader& next,
                 std::time_t when) const;

    // The folder name of a drive: its letter, or its folder with each '/' as '_'.
    static std::string drive_component(std::string_view drive);

private:
    std::filesystem::path root_;
    uint64_t limit_;
};

} // namespace filesys
