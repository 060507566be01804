// The HTTP side of the session's toolkit: sessions that add the toolkit's headers to every
// request, the "/dav" targets and the caller's further headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/remote/storage_session.hpp"

namespace storage::detail {

using http_ptr = std::unique_ptr<ne_session_s, storage_session::http_deleter>;
using header_pairs = std::vector<std::pair<std::string, std::string>>;

// Each wait of the toolkit's HTTP side.
constexpr int http_wait_seconds = 10;

// A session for host and port, through the proxy when one is given, whose requests carry
// "Cache-Control: no-cache" and, with an authorization value, "Authorization". The value must
// outlive the session.
http_ptr make_http(const std::string& scheme, const std::string& host, std::uint16_t port,
                   const std::string& proxy_host, std::uint16_t proxy_port, const std::string* authorization,
                   int wait_seconds = http_wait_seconds);

// "name|value,name|value"; nullopt when a pair has no '|', an empty name, or a CR or LF.
std::optional<header_pairs> parse_headers(std::string_view text);

// "/dav" followed by the escaped path (a '/' put in front when it has none).
std::string dav_target(std::string_view path);

}  // namespace storage::detail
