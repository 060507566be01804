// Splitting site addresses of the mount commands.

#include "service/core/login_url.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace {

struct url_case {
    const char* url;
    login_scheme scheme;
    bool ftp;
    const char* server;
    const char* path;
    int port;
};

const url_case cases[] = {
    { "http://host", login_scheme::any, false, "host", "", 80 },
    { "HTTP://host/dav/", login_scheme::any, false, "host", "/dav/", 80 },
    { "ftp://host/pub", login_scheme::any, true, "host", "/pub", 21 },
    { "Ftp://host:2121", login_scheme::any, true, "host", "", 2121 },
    { "host/dav", login_scheme::any, false, "host", "/dav", 80 },
    { "http://host:8080/dav", login_scheme::any, false, "host", "/dav", 8080 },
    { "http://host/dav:8080", login_scheme::any, false, "host", "/dav", 8080 },
    { "http://host/a:b/c", login_scheme::any, false, "host", "/a:b/c", 80 },
    { "http://host:99999/", login_scheme::any, false, "host", "/", 80 },
    { "ftp://host/x", login_scheme::webdav, false, "ftp:", "//host/x", 80 },
    { "http://host/x", login_scheme::ftp, true, "http:", "//host/x", 21 },
    { "host:21", login_scheme::ftp, true, "host", "", 21 },
};

TEST(LoginUrl, SchemeServerPathAndPort)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const login_address a = split_login_url(c.url, c.scheme);
        EXPECT_EQ(a.ftp, c.ftp);
        EXPECT_EQ(a.server, c.server);
        EXPECT_EQ(a.path, c.path);
        EXPECT_EQ(a.port, c.port);
    }
}

TEST(LoginUrl, TlsSchemesAreRecognisedInAnyCase)
{
    const std::pair<const char*, bool> cases[] = {
        { "https://host/", true }, { "HTTPS://host", true }, { "ftps://host", true }, { "FtPs://h:990/x", true },
        { "http://host/", false }, { "ftp://host", false }, { "host/https://x", false }, { "https:/host", false },
        { "https", false }, { "", false },
    };
    for (const auto& [url, tls] : cases) EXPECT_EQ(names_tls_scheme(url), tls) << url;
}

} // namespace
