#pragma once
// The hand-over between the two programs: the updater holds the pipe "\\.\pipe\qmswapper" open
// while the GUI runs and never answers; the swapper waits until it can no longer connect.
//
// The pipe lives in the update folder the updater hands over, not among the service's pipes: the
// GUI runs as an ordinary user, who may not make files there, and the update folder is that
// user's own (owner-only) and named on the swapper's command line.

#include <filesystem>
#include <string_view>

namespace update {

inline constexpr std::string_view gui_pipe_name = "qmswapper.pipe";

inline std::filesystem::path gui_pipe_path(const std::filesystem::path& update_folder)
{
    return update_folder / gui_pipe_name;
}

} // namespace update
