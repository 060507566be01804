#pragma once
// Waiting for the GUI program to end. Its updater listens on the pipe "\\.\pipe\qmswapper" until
// the GUI process is gone and never answers; the swapper connects and waits for the other end to
// go away.

#include <chrono>
#include <filesystem>
#include <optional>
#include <sys/types.h>

namespace swapper {

inline constexpr std::string_view gui_pipe_name = "qmswapper";

// Returns once the pipe at `pipe` can no longer be connected to. Throws swap_error "Timed out
// waiting for Quillmap to exit" when the first connection stays open longer than `limit`. Gives
// the user id of the process that held the pipe, when one did.
std::optional<uid_t> wait_for_gui_exit(const std::filesystem::path& pipe,
                                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

} // namespace swapper
