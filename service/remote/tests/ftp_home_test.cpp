// Commands name absolute paths below the home folder the server reports, and below the site's
// folder; the home is asked for once, and again only while no answer gave it.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_ftp_server.hpp"
#include "ftp_test_callbacks.hpp"
#include "service/remote/ftp_network_layer.hpp"

namespace {

// Keeps the commands starting with MKD, RMD, DELE or RN (RNFR and RNTO), in the order the server
// got them, so tests compare only the paths of folder and file changes, not login or PWD.
std::vector<std::string> folder_commands(fake_ftp_server& server) {
    std::vector<std::string> out;
    for (const std::string& c : server.commands())
        if (c.rfind("MKD", 0) == 0 || c.rfind("RMD", 0) == 0 || c.rfind("DELE", 0) == 0 || c.rfind("RN", 0) == 0)
            out.push_back(c);
    return out;
}

// Counts only commands that are exactly "PWD".
long pwd_count(fake_ftp_server& server) {
    const auto all = server.commands();
    return std::count(all.begin(), all.end(), std::string("PWD"));
}

// The reply's home "/srv/ftp/" loses its trailing slash, then the home and the site path come
// before each drive path: "/a" becomes "/srv/ftp/pub/a", and "/x y" keeps its blank.
TEST(FtpHome, CommandsNameHomeAndSiteFolder) {
    fake_ftp_server server(0, "257 \"/srv/ftp/\" is your home");
    ftp_params p = fake_site(server.port());
    p.path = "/pub";
    ftp::ftp_network_layer layer(p, ftp_limits{});
    EXPECT_TRUE(layer.make_folder("/a"));
    EXPECT_TRUE(layer.remove("/a", true));
    EXPECT_TRUE(layer.remove("/f", false));
    EXPECT_TRUE(layer.rename("/x y", "/z", false));
    EXPECT_EQ(layer.home(), "/srv/ftp");
    EXPECT_EQ(folder_commands(server),
              (std::vector<std::string>{"MKD /srv/ftp/pub/a", "RMD /srv/ftp/pub/a", "DELE /srv/ftp/pub/f",
                                        "RNFR /srv/ftp/pub/x y", "RNTO /srv/ftp/pub/z"}));
    // One PWD of the library's login and one of the discovery; none later.
    EXPECT_EQ(pwd_count(server), 2);
}

// A home of "/" and a 257 reply with no quoted path both leave an empty home that still counts as
// known, so commands carry the drive path unchanged.
TEST(FtpHome, ARootHomeAndAHomeWithoutQuotesAreEmpty) {
    for (const char* reply : {"257 \"/\" is home", "257 home without quotes"}) {
        fake_ftp_server server(0, reply);
        ftp::ftp_network_layer layer(fake_site(server.port()), ftp_limits{});
        EXPECT_TRUE(layer.make_folder("/a"));
        EXPECT_TRUE(layer.home_known()) << reply;
        EXPECT_EQ(layer.home(), "");
        EXPECT_EQ(folder_commands(server), std::vector<std::string>{"MKD /a"});
    }
}

// A 550 reply to PWD leaves the home unknown; commands still go out unprefixed.
TEST(FtpHome, WithoutAnAnswerTheNextUserAsksAgain) {
    fake_ftp_server server(0, "550 no");
    ftp::ftp_network_layer layer(fake_site(server.port()), ftp_limits{});
    EXPECT_TRUE(layer.make_folder("/a"));
    EXPECT_FALSE(layer.home_known());
    // Taken after the first command so the second one's new PWD shows as a rise.
    const long first = pwd_count(server);
    EXPECT_TRUE(layer.make_folder("/b"));
    EXPECT_GT(pwd_count(server), first);
    EXPECT_EQ(folder_commands(server), (std::vector<std::string>{"MKD /a", "MKD /b"}));
}

}  // namespace
