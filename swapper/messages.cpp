/*
 * Shows a swapper message as one captioned line on standard error and also appends it to the
 * swapper's log file.
 */
#include "swapper/messages.hpp"

#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

namespace swapper {

std::filesystem::path message_log_path() { return platform::paths::under_root("/var/log/qmswapper.log"); }

void message_box(std::string_view text)
{
    std::string line = std::string(box_caption) + ": " + std::string(text) + "\n";
    std::cerr << line << std::flush;
    // Root writes this file: never through a link someone else planted.
    platform::unique_fd log(::open(message_log_path().c_str(),
                                   O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    // If the log cannot be opened (a symbolic link at its path included), the line reaches
    // standard error only; write failures are ignored.
    if (log) {
        [[maybe_unused]] auto n = ::write(log.get(), line.data(), line.size());
    }
}

} // namespace swapper
