#pragma once
// The message box of programs and libraries that have no window toolkit of their own. On a desktop
// (DISPLAY set) the text is shown in an "xmessage" window and the call returns once the user has
// closed it; without a display, or when no window could be shown, it goes to standard error as
// "caption: text".

#include <string_view>

namespace platform {

void message_box(std::string_view text, std::string_view caption);

} // namespace platform
