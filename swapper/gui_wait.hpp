#pragma once
// Waiting for the GUI program to end. Its updater listens on the pipe "\\.\pipe\qmswapper" (in the
// update folder) until the GUI process is gone and never answers; the swapper connects and waits
// for the other end to go away.

#include "update/gui_pipe.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace swapper {

using update::gui_pipe_path;

// Who ran the GUI, taken while it still ran: its user and the variables of its environment that
// tie a program to that user's desktop session.
struct gui_session {
    uid_t uid = static_cast<uid_t>(-1);
    std::vector<std::string> environment; // "NAME=value"
};

// Returns once the pipe at `pipe` can no longer be connected to. Throws swap_error "Timed out
// waiting for Quillmap to exit" when the first connection stays open longer than `limit`. Gives
// the session of the process that held the pipe, when one did.
std::optional<gui_session> wait_for_gui_exit(const std::filesystem::path& pipe,
                                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

} // namespace swapper
