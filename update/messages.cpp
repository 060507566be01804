/*
 * Builds the texts of update failures from a message and an errno value, and throws them as
 * update_error.
 */
#include "update/messages.hpp"

#include <cerrno>
#include <cstring>

namespace update {

std::string format_system_message(int error)
{
    if (error == 0) return {};
    return std::strerror(error);
}

void throw_last_error(std::string_view text, int error)
{
    throw update_error(std::string(text) + "\n" + format_system_message(error));
}

void throw_last_error(std::string_view text) { throw_last_error(text, errno); }

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

} // namespace update
