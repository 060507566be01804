/*
 * Splits a site address into its protocol flag, server, path and port. The scheme prefix is cut
 * according to login_scheme, the default port is 21 for FTP or 80 otherwise, and a numeric port is
 * taken from just after the host or else from the very end.
 */
#include "service/core/login_url.hpp"

#include <algorithm>
#include <cctype>

namespace {

bool cut_prefix(std::string_view& text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    text.remove_prefix(prefix.size());
    return true;
}

bool all_digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A port out of range keeps the protocol's default.
std::int32_t port_or(std::string_view digits, std::int32_t fallback)
{
    // More than five digits would risk overflow; "70000" and "0" also fall back, while "080" gives
    // 80.
    if (digits.size() > 5) return fallback;
    std::int32_t port = 0;
    for (char c : digits)
        port = port * 10 + (c - '0');
    return port >= 1 && port <= 65535 ? port : fallback;
}

} // namespace

bool names_tls_scheme(std::string_view url)
{
    return cut_prefix(url, "https://") || cut_prefix(url, "ftps://");
}

login_address split_login_url(std::string_view url, login_scheme scheme)
{
    login_address a;
    std::string_view rest = url;
    if (scheme == login_scheme::ftp) {
        a.ftp = true;
        cut_prefix(rest, "ftp://");
    } else if (cut_prefix(rest, "http://")) {
        a.ftp = false;
    } else if (scheme == login_scheme::any && cut_prefix(rest, "ftp://")) {
        a.ftp = true;
    }
    const std::int32_t fallback = a.ftp ? 21 : 80;
    a.port = fallback;

    std::string address(rest);
    const auto slash = address.find('/');
    const auto host_colon = address.substr(0, slash).rfind(':');
    // Example: "h:8080/p" has its slash at 6 and colon at 1, so the port is 8080 and "h/p" is
    // left; with no slash the whole text counts as the host part.
    if (host_colon != std::string::npos && all_digits(address.substr(host_colon + 1, slash - host_colon - 1))) {
        // "host:port" or "host:port/path".
        a.port = port_or(address.substr(host_colon + 1, slash - host_colon - 1), fallback);
        address.erase(host_colon, slash == std::string::npos ? std::string::npos : slash - host_colon);
    } else if (const auto last = address.rfind(':'); last != std::string::npos && all_digits(address.substr(last + 1))) {
        // The port written after the path.
        a.port = port_or(address.substr(last + 1), fallback);
        address.erase(last);
    }
    const auto first_slash = address.find('/');
    if (first_slash == std::string::npos) {
        a.server = address;
    } else {
        a.server = address.substr(0, first_slash);
        a.path = address.substr(first_slash);
    }
    return a;
}
