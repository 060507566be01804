// Addresses as users type or paste them: the scheme, port, login and folder each go to their own
// field, and the mount block then builds the address the service is given from those fields.

#include "gui/main/mount_block.hpp"
#include "gui/main/site_address.hpp"

#include <gtest/gtest.h>

namespace main_window {
namespace {

TEST(SiteAddress, SchemePortLoginAndFolderGoToTheirFields)
{
    struct Case {
        std::u16string_view typed;
        int type, port;          // the site's before: FTP on 21
        std::u16string_view addr; // what the address field keeps
        int wantType, wantPort;
        std::u16string_view id, pwd;
    };
    const Case cases[] = {
        { u"127.0.0.1", 0, 21, u"127.0.0.1", 0, 21, u"", u"" },
        { u"http://127.0.0.1:35347/", 0, 21, u"127.0.0.1", 1, 35347, u"", u"" },
        { u"  HTTP://dav.example:8080/team/docs  ", 0, 21, u"dav.example/team/docs", 1, 8080, u"", u"" },
        { u"http://dav.example", 0, 21, u"dav.example", 1, 21, u"", u"" },
        { u"ftp://files.example:2121", 1, 80, u"files.example", 0, 2121, u"", u"" },
        { u"files.example:2121", 1, 80, u"files.example", 1, 2121, u"", u"" },
        { u"ftp://jo:secret@files.example:990/in", 1, 80, u"files.example/in", 0, 990, u"jo", u"secret" },
        { u"ftp://jo@files.example", 1, 80, u"files.example", 0, 80, u"jo", u"" },
        { u"[::1]:8080/dav", 0, 21, u"[::1]/dav", 0, 8080, u"", u"" },
        { u"::1", 0, 21, u"::1", 0, 21, u"", u"" },
        { u"files.example:", 0, 21, u"files.example", 0, 21, u"", u"" },
        // TLS schemes stay whole: the service refuses them with its own message.
        { u"https://dav.example:8443/x", 1, 80, u"https://dav.example:8443/x", 1, 80, u"", u"" },
    };
    for (const Case& c : cases) {
        SiteInfo s;
        s.Addr = c.typed;
        s.Type = c.type;
        s.Port = c.port;
        ASSERT_TRUE(TakeSiteAddress(s)) << std::string(c.typed.begin(), c.typed.end());
        const std::string typed(c.typed.begin(), c.typed.end());
        EXPECT_EQ(s.Addr, c.addr) << typed;
        EXPECT_EQ(s.Type, c.wantType) << typed;
        EXPECT_EQ(s.Port, c.wantPort) << typed;
        EXPECT_EQ(s.ID, c.id) << typed;
        EXPECT_EQ(s.PWD, c.pwd) << typed;
    }
}

TEST(SiteAddress, APortOutOfRangeLeavesTheRecordAsItWas)
{
    for (std::u16string_view typed : { u"http://dav.example:0/", u"dav.example:65536", u"dav.example:80a", u"ftp://h:-1" }) {
        SiteInfo s;
        s.Addr = typed;
        s.Port = 21;
        const SiteInfo before = s;
        EXPECT_FALSE(TakeSiteAddress(s)) << std::string(typed.begin(), typed.end());
        EXPECT_EQ(s, before);
        EXPECT_FALSE(SplitSiteAddress(typed).port_text.empty());
    }
}

TEST(SiteAddress, TheServiceIsGivenSchemeHostPortAndFolder)
{
    struct Case {
        int type, port;
        std::u16string_view addr;
        const char* url;
    };
    const Case cases[] = {
        { 1, 35347, u"127.0.0.1", "http://127.0.0.1:35347" },
        { 1, 8080, u"dav.example/team/docs", "http://dav.example:8080/team/docs" },
        // A stored address from before still says its own port: that is the one meant.
        { 1, 80, u"http://127.0.0.1:35347/", "http://127.0.0.1:35347" },
        { 0, 21, u"files.example:2121/in", "ftp://files.example:2121/in" },
        { 0, 21, u"[::1]/in", "ftp://[::1]:21/in" },
    };
    for (const Case& c : cases) {
        SiteInfo s;
        s.IsFolder = 0;
        s.Name = u"Work";
        s.Drive = u"Z:";
        s.Type = c.type;
        s.Port = c.port;
        s.Addr = c.addr;
        auto block = MountBlock::ForSite(s, nullptr, nullptr);
        ASSERT_TRUE(block);
        EXPECT_STREQ(block->Params()->URL, c.url);
    }
}

} // namespace
} // namespace main_window
