#pragma once
// Failures of reading, checking and unpacking an update. The swapper shows each in one box and the
// updater logs it, so the texts are the ones users and support know.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace update {

class update_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The system's text for an errno value; empty for 0.
std::string format_system_message(int error);
// Throws the text, a line feed and the system's text of `error` (errno when not given).
[[noreturn]] void throw_last_error(std::string_view text, int error);
[[noreturn]] void throw_last_error(std::string_view text);

// A path in double quotation marks, as every message shows it.
std::string quoted(const std::filesystem::path& path);

} // namespace update
