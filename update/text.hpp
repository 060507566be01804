#pragma once
// Small text helpers of the update list's readers.

#include <string_view>
#include <strings.h>

namespace update {

// Without leading and trailing blanks, tabs and CRs.
inline std::string_view trim(std::string_view s)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Equal without regard to ASCII case.
inline bool same_text(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace update
