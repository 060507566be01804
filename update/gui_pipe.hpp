#pragma once
// The hand-over between the two programs: the updater holds the pipe "\\.\pipe\qmswapper" open
// while the GUI runs and never answers; the swapper waits until it can no longer connect.

#include <string_view>

namespace update {

inline constexpr std::string_view gui_pipe_name = "qmswapper";

} // namespace update
