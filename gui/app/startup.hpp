#pragma once
// The start-up steps of the GUI program that need no window: the command line, the single
// instance check and the texts of a failed start.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

inline constexpr std::string_view app_name = "Quillmap";
inline constexpr std::string_view start_debug_line = "App Start : Quillmap";
inline constexpr std::string_view another_instance_text = "There is another instance of Quillmap running";
inline constexpr std::string_view resource_fail_debug_line = "Resource Init Fail : Quillmap";
inline constexpr std::string_view resource_fail_text = "Resource Init Fail.";
inline constexpr std::string_view error_loading_text = "Error loading ";

// 1 = show the main window at start; any argument (past the program name) that is exactly
// "-tray" starts hidden in the tray.
bool ShowMainWindowAtStart(std::span<const std::string_view> arguments);

// The single-instance lock "QuillmapPE_APP": an exclusive flock on a file in the user's runtime
// folder, held for the life of the process and released by the system when it ends.
class InstanceLock {
public:
    // The lock, or nullopt when another instance holds it. The folder is made if missing; a lock
    // file that cannot be made gives a lock that holds nothing.
    static std::optional<InstanceLock> Acquire(const std::filesystem::path& folder = {});
    // $XDG_RUNTIME_DIR, else the temporary folder, under QUILLMAP_ROOT in tests.
    static std::filesystem::path DefaultFolder();

private:
    explicit InstanceLock(platform::unique_fd fd) : fd_(std::move(fd)) {}
    platform::unique_fd fd_;
};

// The message after the client library's start-up failed with code (non-zero).
std::u16string StartupFailureText(int code);
