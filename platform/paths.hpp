#pragma once
// Every file-system location of the system, in one place. The environment variable QUILLMAP_ROOT,
// when set, prefixes all of them (read on every call) so tests run inside a temporary folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::paths {

// QUILLMAP_ROOT, or empty when unset.
std::filesystem::path root();
// A system path (absolute) under root().
std::filesystem::path under_root(const std::filesystem::path& system_path);

std::filesystem::path state_dir();        // /var/lib/quillmap
std::filesystem::path run_dir();          // /run/quillmap
std::filesystem::path cache_dir();        // /var/cache/quillmap: default cache folder
std::filesystem::path log_file();         // /var/log/qmsvc.log: default service log
std::filesystem::path registry_dir();     // <state>/registry: HKLM
std::filesystem::path user_registry_dir();// $XDG_CONFIG_HOME (or ~/.config)/quillmap/registry: HKCU
std::filesystem::path pipe_dir();         // <run>/pipe
std::filesystem::path device_path();      // <run>/qmfs: the driver device "\\.\qmfs"
std::filesystem::path volumes_dir();      // <run>/dev: where qmfs mounts "\Device\CVDrv%04u"
std::filesystem::path scm_dir();          // <run>/scm: service states of the service manager
std::filesystem::path default_drive_root();// /media/quillmap: drive-letter links

// "\\.\pipe\NAME" or plain "NAME" -> <run>/pipe/NAME; nullopt for a name that would leave the
// folder (empty, ".", "..", or holding '/' or '\0').
std::optional<std::filesystem::path> pipe_path(std::string_view name);
// "\Device\CVDrv0003" for drive 3 -> <run>/dev/CVDrv0003.
std::filesystem::path volume_path(unsigned drive_index);

// The Linux file for a Windows file name of ours ("qmsvc.exe" -> "qmsvc"), compared without
// regard to case; nullopt for a name not in the table.
std::optional<std::string> linux_file_name(std::string_view windows_name);

// The folder holding the running program (/proc/self/exe).
std::filesystem::path program_dir();

} // namespace platform::paths
