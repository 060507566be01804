#pragma once
// The phrase the mounting dialog shows beside a mount's progress percentage.

#include <string_view>

namespace main_window {

// Empty for a percentage without a phrase of its own.
constexpr std::u16string_view MountProgressPhrase(int percent)
{
    switch (percent) {
    case 0: return u"Start Mount Process..";
    case 10: return u"Loggin...";
    case 30: return u"Starting Driver...";
    case 50: return u"Establishing communication...";
    case 60: return u"Mounting drive...";
    case 80: return u"Setting Volume Label...";
    case 100: return u"Mount Complete.";
    default: return {};
    }
}

} // namespace main_window
