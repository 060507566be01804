#pragma once
// Starting the swapper. It replaces the service's and the program's files, which needs root: a GUI
// run by root starts it directly; any other user's GUI asks for the administrator's permission
// through pkexec (polkit), the desktop's way for one administrative step, and learns that the
// swapper runs when it connects to the updater's pipe.

#include "platform/event.hpp"
#include "platform/message_pipe.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

enum class swapper_launch {
    started,     // the swapper runs (as root)
    no_pkexec,   // pkexec is not installed
    refused,     // the permission was not given (declined, or nobody could give it)
    ended,       // the swapper ended before it took over (it says why)
    no_answer,   // nobody answered within the limit
    cancelled,   // this program is ending
    failed,      // the program could not be started at all
};

// What the update log says after "Error executing qmswapper.exe" for a launch that did not start.
std::string_view LaunchFailureText(swapper_launch result);

struct launch_options {
    // How long the permission request may wait for the user's answer.
    std::chrono::milliseconds answer_limit { std::chrono::minutes(5) };
    // Whether this program runs as root; by default its effective user decides.
    std::optional<bool> as_root;
};

// Starts `program` with `args` (detached, in its own session). Through pkexec it returns once the
// swapper has connected to `pipe`, or once pkexec or the swapper ended, `cancel` was set or the
// answer limit passed.
swapper_launch StartSwapper(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const platform::message_pipe_server& pipe, const platform::event& cancel,
                            const launch_options& options = {});

} // namespace updater
