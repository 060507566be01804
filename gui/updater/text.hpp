#pragma once
// Text helpers of the version-record reader.

#include <string_view>

namespace updater {

// Without leading and trailing blanks, tabs, CRs (and NULs at the end).
inline std::string_view trim(std::string_view s)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (blank(s.back()) || s.back() == '\0')) s.remove_suffix(1);
    return s;
}

} // namespace updater
