/*
 * Converts bytes to and from the percent form. url_escape keeps letters, digits and '/', and
 * writes any other byte as '%' plus two upper-case hex digits. url_unescape turns each '%XX' back
 * into its byte and fails on a short or non-hex sequence.
 */
#include "service/remote/storage_escape.hpp"

namespace storage {

namespace {

bool kept(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string url_escape(std::string_view plain) {
    // Indexed by a nibble: a space, 0x20, gives digits[2] and digits[0], so "%20".
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(plain.size());
    for (unsigned char c : plain) {
        if (kept(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::optional<std::string> url_unescape(std::string_view escaped) {
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            out += escaped[i];
            continue;
        }
        // Two characters must follow the '%', so "a%4" fails here instead of reading past the end.
        if (i + 2 >= escaped.size()) return std::nullopt;
        const int high = hex_value(escaped[i + 1]);
        const int low = hex_value(escaped[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high << 4 | low);
        i += 2;
    }
    return out;
}

}  // namespace storage
