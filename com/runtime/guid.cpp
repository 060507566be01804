/*
 * Wraps the header's parser for run-time text, and formats a GUID as braced upper-case hex: 38
 * characters plus the NUL.
 */
#include "com/runtime/guid.hpp"

#include <cstdio>

namespace com {

std::optional<GUID> parse_guid(std::string_view text) { return detail::parse(text); }

std::string format_guid(const GUID& g)
{
    char out[39];
    std::snprintf(out, sizeof out, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return out;
}

} // namespace com
