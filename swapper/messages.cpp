#include "swapper/messages.hpp"

#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace swapper {

std::string format_system_message(int error)
{
    if (error == 0) return {};
    return std::strerror(error);
}

void throw_last_error(std::string_view text, int error)
{
    throw swap_error(std::string(text) + "\n" + format_system_message(error));
}

void throw_last_error(std::string_view text) { throw_last_error(text, errno); }

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

std::filesystem::path message_log_path() { return platform::paths::under_root("/var/log/qmswapper.log"); }

void message_box(std::string_view text)
{
    std::string line = std::string(box_caption) + ": " + std::string(text) + "\n";
    std::cerr << line << std::flush;
    // Root writes this file: never through a link someone else planted.
    platform::unique_fd log(::open(message_log_path().c_str(),
                                   O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (log) {
        [[maybe_unused]] auto n = ::write(log.get(), line.data(), line.size());
    }
}

} // namespace swapper
