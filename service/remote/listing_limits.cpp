/*
 * Reads the listing bounds from the service settings and words the refusal text. It also measures
 * a UTF-16 name's UTF-8 length against max_name_bytes.
 */
#include "service/remote/listing_limits.hpp"

#include "service/ground/settings.hpp"

listing_limits listing_limits_from_settings()
{
    const service_settings& s = global_settings();
    return {s.MaxListingSize, s.MaxListingEntries};
}

std::string listing_limits::over_text() const
{
    return "more than " + std::to_string(max_bytes) + " bytes or " + std::to_string(max_entries) + " entries";
}

bool name_too_long(std::u16string_view name)
{
    std::size_t bytes = 0;
    // Counting stops once the total passes the limit. For example, 86 characters of three bytes
    // each reach 258 and give true, while 85 give 255 and false.
    for (std::size_t i = 0; i < name.size() && bytes <= max_name_bytes; ++i) {
        const char16_t c = name[i];
        if (c < 0x80)
            bytes += 1;
        else if (c < 0x800)
            bytes += 2;
        else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            bytes += 4;  // a surrogate pair: one character of four bytes
            ++i;
        } else
            bytes += 3;
    }
    return bytes > max_name_bytes;
}
