// The FTP layer's pieces that need no server: the path resolver, URL paths, the base URL and the
// limits a drive's sessions obey.
#include <gtest/gtest.h>

#include "service/remote/ftp_curl_session.hpp"
#include "service/remote/ftp_network_layer.hpp"
#include "service/remote/ftp_path_resolver.hpp"

namespace {

// Each case joins a root and a path: trailing slashes are dropped ("/pub/" with "dir/" gives
// "/pub/dir"), an empty root and path give "/", and a bare "/" keeps the root's slash.
TEST(FtpPathResolver, JoinsTheRoot) {
    struct case_t {
        const char* root;
        const char* path;
        const char* joined;
    };
    for (const case_t& c : {case_t{"/pub/", "dir/", "/pub/dir"}, case_t{"", "", "/"}, case_t{"/pub", "/", "/pub/"},
                            case_t{"/pub", "/a/b.txt", "/pub/a/b.txt"}, case_t{"", "/a", "/a"}}) {
        // A fresh resolver for each case keeps one case's root from carrying into the next.
        ftp::path_resolver r;
        r.set_root(c.root);
        EXPECT_EQ(r.join_root(c.path), c.joined) << c.root << " + " << c.path;
    }
}

TEST(FtpPathResolver, ConvertsInTheSitesCodePage) {
    ftp::path_resolver r;
    // With no code page set, conversion swaps backslashes and slashes in both directions.
    EXPECT_EQ(r.to_remote(u"\\dir\\f.txt"), "/dir/f.txt");
    EXPECT_EQ(r.to_local("/dir/f.txt"), u"\\dir\\f.txt");
    // Once a code page is set, to_remote yields that page's bytes, and to_local must read them
    // back to the same name.
    r.set_code_page(949);
    const std::string bytes = r.to_remote(u"\\한글");
    EXPECT_EQ(bytes, "/\xC7\xD1\xB1\xDB");
    EXPECT_EQ(r.to_local(bytes), u"\\한글");
    // A character the code page cannot hold would become another name: refused.
    std::string out;
    // to_remote_into signals a refused name by returning false, while to_remote throws range_error
    // instead.
    EXPECT_FALSE(r.to_remote_into(u"\\caf\u00E9\u0416", out));
    EXPECT_THROW(r.to_remote(u"\\\u0416\u00E9"), std::range_error);
    // Text after a NUL is not part of the name.
    EXPECT_EQ(r.to_local(std::string_view("/a\0b", 4)), u"\\a");
}

TEST(FtpUrls, PathsArePercentEncoded) {
    // Space, '#', '?', '%', ';' and '=' are all encoded, so ";type=a" stays part of the name;
    // slashes are kept.
    EXPECT_EQ(ftp::url_path("/pub/a b#c?d%e;type=a"), "/pub/a%20b%23c%3Fd%25e%3Btype%3Da");
    EXPECT_EQ(ftp::url_path("/Az09-._~"), "/Az09-._~");
    EXPECT_EQ(ftp::url_path("/\xC7\xD1"), "/%C7%D1");
    EXPECT_TRUE(ftp::safe_command_path("/a b"));
    // CR, LF or NUL would split or end the control command, so each of them makes the path unsafe.
    EXPECT_FALSE(ftp::safe_command_path("/a\r\nDELE x"));
    EXPECT_FALSE(ftp::safe_command_path("/a\nb"));
    EXPECT_FALSE(ftp::safe_command_path(std::string_view("/a\0b", 4)));
}

TEST(FtpNetworkLayer, BaseUrlCarriesOnlyAnUnusualPort) {
    // Ports 21 and 0 both leave the port out of the URL; only 2121 adds ":2121".
    for (auto [port, url] : {std::pair{21, "ftp://h"}, std::pair{0, "ftp://h"}, std::pair{2121, "ftp://h:2121"}}) {
        ftp_params p;
        p.server_host = "h";
        p.port = port;
        ftp::ftp_network_layer l(p, ftp_limits{});
        EXPECT_EQ(l.base_url(), url);
        EXPECT_FALSE(l.supports_folder_stamp());
    }
}

// A site's own restrictions replace the drive's limits for the types they name.
TEST(FtpNetworkLayer, SiteRestrictionsReplaceTheDrivesLimits) {
    ftp_limits drive;
    drive[ftp_limits::MaxSessions] = 4;
    ftp_params p;
    // With no restrictions, a single group covers mask 0x1F with the drive's limits.
    EXPECT_EQ(ftp::session_limits(p, drive).size(), 1u);
    EXPECT_EQ(ftp::session_limits(p, drive)[0].first, 0x1F);

    ftp_restriction_entry all;
    all.lead = 0x1F;
    all.values = ftp_limits{}.values;
    all.values[ftp_limits::MaxSessions] = 2;
    p.restrictions = {all};
    auto groups = ftp::session_limits(p, drive);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].first, 0x1F);
    EXPECT_EQ(groups[0].second[ftp_limits::MaxSessions], 2);

    // A restriction naming only 0x04 splits the mask: 0x1F with that bit cleared is 0x1B, which
    // keeps the drive's 4 sessions, while 0x04 gets 1.
    ftp_restriction_entry uploads = all;
    uploads.lead = 0x04;
    uploads.values[ftp_limits::MaxSessions] = 1;
    p.restrictions = {uploads};
    groups = ftp::session_limits(p, drive);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].first, 0x1B) << "the other types keep the drive's limits";
    EXPECT_EQ(groups[0].second[ftp_limits::MaxSessions], 4);
    EXPECT_EQ(groups[1].first, 0x04);
    EXPECT_EQ(groups[1].second[ftp_limits::MaxSessions], 1);

    // The layer's session manager holds them.
    ftp::ftp_network_layer l(p, drive);
    ftp_limits got;
    // 0x04 is a held group, but 0x1F, now split, is not, so looking it up fails.
    ASSERT_TRUE(l.sessions().get_limits(0x04, got));
    EXPECT_EQ(got[ftp_limits::MaxSessions], 1);
    EXPECT_FALSE(l.sessions().get_limits(0x1F, got));
}

}  // namespace
