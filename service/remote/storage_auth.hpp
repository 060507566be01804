// What a request to the hosted storage service proves about its sender: the token in the header
// and the payload after it, both made at the moment of sending from the local time, two random
// numbers and the password's digest; and the Basic authorization value the service's WebDAV side
// takes. None of these may be logged: each one is as good as the password to the service.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace storage {

// 32 lowercase hexadecimal digits.
std::string md5_hex(std::string_view text);

struct request_stamp {
    std::string token;    // 8 digits '-' 10 hex digits '-' 10 digits '-' 10 digits
    std::string payload;  // user ESC 32 hex digits ESC the time in seconds (up to 10 digits)
};

// The same inputs always give the same stamp, so the service can check one by making it again
// from the numbers the token and the payload carry.
request_stamp make_stamp(std::string_view user, std::string_view password, std::time_t now, std::uint32_t first,
                         std::uint32_t second);
// A stamp for now with fresh random numbers.
request_stamp fresh_stamp(std::string_view user, std::string_view password);

// "Basic " and the Base64 of user ":" md5_hex(password).
std::string authorization_value(std::string_view user, std::string_view password);

}  // namespace storage
