#pragma once
// Splitting a mount command's site address into protocol, server, path and port.

#include <cstdint>
#include <string>
#include <string_view>

struct login_address {
    bool ftp = false;
    std::string server;
    std::string path; // from the first '/' after the server on, or empty
    std::int32_t port = 80;
};

enum class login_scheme {
    any,      // "http://" WebDAV, "ftp://" FTP, no scheme WebDAV
    webdav,   // always WebDAV; only "http://" is cut off
    ftp,      // always FTP; only "ftp://" is cut off
};

// Whether the address asks for a TLS connection ("https://", "ftps://", in any case). No connection
// speaks TLS; such an address would otherwise be read as the server "https:".
bool names_tls_scheme(std::string_view url);

// The port may stand right after the server ("host:8080/path") or at the very end of the address
// ("host/path:8080"); schemes compare without regard to case.
login_address split_login_url(std::string_view url, login_scheme scheme);
