/*
 * Parses the text with neon's HTTP date parser and formats the instant in local time; a failed
 * parse or local conversion gives an empty string.
 */
#include "service/remote/storage_date.hpp"

#include <ne_dates.h>

#include <ctime>

namespace storage {

std::string http_date_display(const std::string& http_date) {
    const time_t t = ne_httpdate_parse(http_date.c_str());
    std::tm local{};
    if (t == time_t(-1) || !localtime_r(&t, &local)) return {};
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

}  // namespace storage
