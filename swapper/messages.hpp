#pragma once
// The swapper's failures and the texts it shows for them. Every failure of the swap, reading and
// unpacking the update included, is one swap_error whose message is shown in one box.

#include "update/messages.hpp"

#include <filesystem>
#include <string_view>

namespace swapper {

inline constexpr std::string_view box_caption = "Quillmap update";
inline constexpr std::string_view failure_lead = "Error while updating: file operation failed.\n\n";

using swap_error = update::update_error;
using update::quoted;
using update::throw_last_error;

// The box stand-in: there is no window, so the text goes to standard error and to the swapper's log.
void message_box(std::string_view text);
// Where message_box appends its lines.
std::filesystem::path message_log_path();

} // namespace swapper
