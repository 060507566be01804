#pragma once
// The swapper's failures and the texts it shows for them. Every failure of the swap is one
// swap_error whose message is shown in one box; the texts are the ones users and support know.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace swapper {

inline constexpr std::string_view box_caption = "Quillmap update";
inline constexpr std::string_view failure_lead = "Error while updating: file operation failed.\n\n";

class swap_error : public std::runtime_error {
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

// The box stand-in: there is no window, so the text goes to standard error and to the swapper's log.
void message_box(std::string_view text);
// Where message_box appends its lines.
std::filesystem::path message_log_path();

} // namespace swapper
