#include "gui/sites/site_info.hpp"

std::u16string SiteInfo::CutText(std::u16string_view text, std::size_t limit)
{
    std::size_t n = text.size() < limit ? text.size() : limit;
    // A high surrogate whose low half would be cut off goes with it.
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF)
        --n;
    return std::u16string(text.substr(0, n));
}
