#pragma once
// The swapper's command line: "stop", or "_swap_" with the update folder, the install folder and
// the flag that the update holds a service file. Anything else does nothing.

#include <filesystem>
#include <span>
#include <string>
#include <variant>

namespace swapper {

struct stop_command { };

struct swap_command {
    std::filesystem::path update_folder;
    std::filesystem::path install_folder;
    bool stop_service = false; // the update holds a service file: stop it before replacing files
};

struct no_command { };

using command = std::variant<no_command, stop_command, swap_command>;

// Arguments without the program name.
command parse_command_line(std::span<const std::string> args);

} // namespace swapper
