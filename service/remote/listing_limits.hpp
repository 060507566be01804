#pragma once
// How much of a folder listing a layer takes from a server, and which names it can show.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct listing_limits {
    std::uint64_t max_bytes = 64ull * 1024 * 1024;  // of the listing's text or multistatus body
    std::uint64_t max_entries = 1000000;

    // Why a listing past the bounds was refused.
    std::string over_text() const;
};

// The service settings "MaxListingSize" and "MaxListingEntries".
listing_limits listing_limits_from_settings();

// The longest name the local file system shows, in bytes of UTF-8.
inline constexpr std::size_t max_name_bytes = 255;

// Whether a name's UTF-8 form is longer than max_name_bytes.
bool name_too_long(std::u16string_view name);
