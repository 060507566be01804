/*
 * Maps a session error code to text. Zero gives an empty string and 10060 has its own text. 30000
 * to 30013 index the table by code minus 30000, and any other code is treated as an errno value
 * for the system's message.
 */
#include "service/remote/storage_errors.hpp"

#include <array>
#include <system_error>

namespace storage {

namespace {

constexpr std::uint32_t first_own_code = 30000;
constexpr std::array<const char*, 14> own_texts = {
    "The request got no answer.",
    "The server refused the request.",
    "The reply carried no data.",
    "The reply could not be read.",
    "The argument does not fit the request.",
    "No storage server is known for the share.",
    "The request was sent on to another host too often.",
    "The transfer was stopped.",
    "A transfer is already running.",
    "The local file could not be read or written.",
    "The server did not answer with the requested byte range.",
    "The share list was empty.",
    "The listing holds more entries than allowed.",
    "The folder could not be deleted.",
};

}  // namespace

std::string error_text(std::uint32_t code) {
    if (code == no_error) return {};
    if (code == timed_out) return "The connection timed out.";
    // The first test fails for codes below 30000, so the unsigned subtraction never wraps. For
    // example, 30012 gives index 12, the listing text.
    if (code >= first_own_code && code - first_own_code < own_texts.size()) return own_texts[code - first_own_code];
    return std::generic_category().message(static_cast<int>(code));
}

}  // namespace storage
