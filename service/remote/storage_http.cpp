/*
 * Builds the HTTP session the toolkit uses, with read and connect timeouts, a send deadline, an
 * optional proxy and a pre-send hook that adds its headers. It also turns caller text into extra
 * header pairs and builds escaped "/dav" request targets.
 */
#include "service/remote/storage_http.hpp"

#include <ne_request.h>
#include <ne_session.h>
#include <ne_string.h>

#include "service/remote/http_send_deadline.hpp"
#include "service/remote/storage_escape.hpp"

namespace storage::detail {

namespace {

// Runs before each request is sent. A null userdata, when no authorization was given, leaves only
// the Cache-Control line.
void add_toolkit_headers(ne_request*, void* userdata, ne_buffer* header) {
    ne_buffer_zappend(header, "Cache-Control: no-cache\r\n");
    if (const auto* authorization = static_cast<const std::string*>(userdata)) {
        ne_buffer_zappend(header, "Authorization: ");
        ne_buffer_zappend(header, authorization->c_str());
        ne_buffer_zappend(header, "\r\n");
    }
}

// A CR or LF in a name or value would end the header line early and start another one.
bool header_safe(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

http_ptr make_http(const std::string& scheme, const std::string& host, std::uint16_t port,
                   const std::string& proxy_host, std::uint16_t proxy_port, const std::string* authorization,
                   int wait_seconds) {
    http_ptr http(ne_session_create(scheme.c_str(), host.c_str(), port));
    if (!http) return http;
    ne_set_read_timeout(http.get(), wait_seconds);
    ne_set_connect_timeout(http.get(), wait_seconds);
    // The send deadline is bound to the port actually connected to: the proxy's when a proxy host
    // is set, otherwise the server's.
    bound_http_sends(http.get(), proxy_host.empty() ? port : proxy_port, wait_seconds);
    if (!proxy_host.empty()) ne_session_proxy(http.get(), proxy_host.c_str(), proxy_port);
    // The hook only reads the string; the cast is needed because it takes a plain void pointer,
    // which must stay valid for every later request.
    ne_hook_pre_send(http.get(), add_toolkit_headers, const_cast<std::string*>(authorization));
    return http;
}

std::optional<header_pairs> parse_headers(std::string_view text) {
    header_pairs pairs;
    // Empty text is an empty list, not a failure. A trailing comma, as in "A|1,", leaves an empty
    // pair with no '|' and fails.
    if (text.empty()) return pairs;
    for (;;) {
        const std::size_t comma = text.find(',');
        const std::string_view pair = text.substr(0, comma);
        const std::size_t bar = pair.find('|');
        if (bar == 0 || bar == std::string_view::npos || !header_safe(pair)) return std::nullopt;
        // Only the first '|' splits: "A|b|c" gives name "A" and value "b|c". An empty value, as in
        // "A|", is accepted.
        pairs.emplace_back(pair.substr(0, bar), pair.substr(bar + 1));
        if (comma == std::string_view::npos) return pairs;
        text.remove_prefix(comma + 1);
    }
}

std::string dav_target(std::string_view path) {
    std::string target = "/dav";
    // Examples: "" gives "/dav/", "x y" gives "/dav/x%20y", and "/x" gives "/dav/x", since '/' is
    // kept unescaped.
    if (path.empty() || path.front() != '/') target += '/';
    return target + url_escape(path);
}

}  // namespace storage::detail
