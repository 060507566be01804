// The mount parameter block of a site, the site text kept with the drive, the progress phrases and
// the drive letters offered.

#include "desktop/tests/temp_root.hpp"
#include "gui/main/drive_letters.hpp"
#include "gui/main/mount_block.hpp"
#include "gui/main/mount_progress.hpp"
#include "platform/registry.hpp"
#include "protocol/service_settings.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace main_window {
namespace {

int Callback(int, void*) { return 0; }

SiteInfo Site(int type, int port)
{
    SiteInfo s;
    s.IsFolder = 0;
    s.Name = u"Work";
    s.Addr = u"files.example";
    s.Port = port;
    s.Type = type;
    s.Drive = u"Z:";
    s.ID = u"jo";
    s.PWD = u"pässword";
    s.IsPassive = 1;
    return s;
}

TEST(MountBlock, FtpSiteGivesTheFtpForm)
{
    int context = 0;
    auto b = MountBlock::ForSite(Site(0, 21), Callback, &context);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->IsFtp());
    const auto& f = b->Ftp();
    EXPECT_EQ(f.cbSize, sizeof(MountDriveParamsFtp));
    EXPECT_EQ(static_cast<const void*>(b->Params()), static_cast<const void*>(&f));
    EXPECT_STREQ(f.URL, "ftp://files.example:21");
    EXPECT_STREQ(f.DriveLetter, "Z:");
    EXPECT_STREQ(f.User, "jo");
    EXPECT_STREQ(f.Pass, "p\xc3\xa4ssword") << "ANSI is UTF-8";
    EXPECT_EQ(std::u16string(f.Param), u"PE;Work");
    EXPECT_EQ(f.AutoRemove, 1);
    EXPECT_EQ(f.ScheduleAutoMountOnly, 0);
    EXPECT_EQ(f.IsICSorTL, 0);
    EXPECT_EQ(f.ProgressCallback, &Callback);
    EXPECT_EQ(f.ProgressContext, &context);
    EXPECT_EQ(f.Version, 6u);
    EXPECT_EQ(f.Kind, 1u);
    EXPECT_EQ(f.IsPassive, 1u);
    EXPECT_EQ(f.CodePage, 0u);
    EXPECT_EQ(f.ConnectionFlag, 0u);
    EXPECT_EQ(f.VolumeLabel, nullptr);
    EXPECT_EQ(f.ProxyHost, nullptr);
    EXPECT_EQ(f.ProxyPort, 0u);
    EXPECT_EQ(f.CredentialCount, 0u);
    EXPECT_EQ(f.Credentials, nullptr);
    EXPECT_EQ(f.RestrictionCount, 0u);
    EXPECT_EQ(f.Restrictions, nullptr);

    auto active = Site(0, 2121);
    active.IsPassive = 0;
    auto a = MountBlock::ForSite(active, nullptr, nullptr);
    EXPECT_EQ(a->Ftp().IsPassive, 0u);
    EXPECT_STREQ(a->Ftp().URL, "ftp://files.example:2121");
}

TEST(MountBlock, WebDavSiteGivesTheExtendedForm)
{
    auto b = MountBlock::ForSite(Site(1, 80), Callback, nullptr);
    ASSERT_TRUE(b);
    ASSERT_FALSE(b->IsFtp());
    const auto& d = b->Dav();
    EXPECT_EQ(d.cbSize, sizeof(MountDriveParamsEx));
    EXPECT_EQ(static_cast<const void*>(b->Params()), static_cast<const void*>(&d));
    EXPECT_STREQ(d.URL, "http://files.example:80");
    EXPECT_EQ(d.Kind, 0u);
    EXPECT_EQ(d.Version, 6u);
    EXPECT_EQ(d.AutoRemove, 1);
    EXPECT_EQ(d.StorageServer, nullptr);
    EXPECT_EQ(d.RateLimit, 0u);
    EXPECT_EQ(std::u16string(d.Param), u"PE;Work");
}

TEST(MountBlock, APlainSchemeTypedBeforeTheHostGoesAndATlsSchemeStaysForTheServiceToRefuse)
{
    struct Case { int type; std::u16string_view addr; const char* url; };
    const Case cases[] = {
        { 1, u"https://files.example", "https://files.example:443" },
        { 1, u"HTTPS://files.example/dav", "HTTPS://files.example/dav:443" },
        { 0, u"ftps://files.example", "ftps://files.example:443" },
        { 1, u"httpsfiles.example", "http://httpsfiles.example:443" },
        { 0, u"ftp.example", "ftp://ftp.example:443" },
        { 1, u"http://files.example", "http://files.example:443" },
        { 0, u"FTP://files.example", "ftp://files.example:443" },
        { 1, u"ftp://files.example", "http://files.example:443" },
    };
    for (const auto& c : cases) {
        auto site = Site(c.type, 443);
        site.Addr = c.addr;
        auto b = MountBlock::ForSite(site, nullptr, nullptr);
        ASSERT_TRUE(b);
        EXPECT_STREQ(b->Params()->URL, c.url);
    }
}

TEST(MountBlock, OtherTypesGiveNoBlock)
{
    EXPECT_FALSE(MountBlock::ForSite(Site(2, 21), Callback, nullptr));
    EXPECT_FALSE(MountBlock::ForSite(Site(-1, 21), Callback, nullptr));
}

TEST(SiteParam, OnlyTheSiteFormNamesASite)
{
    EXPECT_EQ(SiteParamText(u"Work"), u"PE;Work");
    struct Case { std::u16string_view param, name; };
    for (const Case& c : { Case { u"PE;Work", u"Work" }, Case { u"PE;Work;more", u"Work" }, Case { u"PE;", u"" },
                           Case { u"PE", u"" }, Case { u"XY;Work", u"" }, Case { u"pe;Work", u"" },
                           Case { u"", u"" }, Case { u"site", u"" } })
        EXPECT_EQ(SiteNameFromParam(c.param), c.name) << std::string(c.param.begin(), c.param.end());
}

TEST(MountProgress, PhrasesByPercent)
{
    struct Case { int percent; std::u16string_view phrase; };
    for (const Case& c : { Case { 0, u"Start Mount Process.." }, Case { 10, u"Loggin..." },
                           Case { 30, u"Starting Driver..." }, Case { 50, u"Establishing communication..." },
                           Case { 60, u"Mounting drive..." }, Case { 80, u"Setting Volume Label..." },
                           Case { 100, u"Mount Complete." }, Case { 20, u"" }, Case { -1, u"" }, Case { 101, u"" } })
        EXPECT_EQ(MountProgressPhrase(c.percent), c.phrase) << c.percent;
}

TEST(DriveLetters, CToZWithoutTheLettersInUse)
{
    auto all = FreeDriveLetters([](char16_t) { return false; });
    ASSERT_EQ(all.size(), 24u);
    EXPECT_EQ(all.front(), u"C:");
    EXPECT_EQ(all.back(), u"Z:");
    auto some = FreeDriveLetters([](char16_t c) { return c == u'C' || c == u'Z' || c == u'A'; });
    ASSERT_EQ(some.size(), 22u);
    EXPECT_EQ(some.front(), u"D:");
    EXPECT_EQ(some.back(), u"Y:");
}

TEST(DriveLetters, FolderOfALetterIsItsLinkUnderTheServicesDriveRoot)
{
    TempRoot temp;
    EXPECT_EQ(ServiceDriveRoot(), temp.dir() / "media/quillmap") << "the default, and no key is made";
    EXPECT_FALSE(platform::registry_key::open(platform::registry_hive::local_machine, service_settings_key));

    auto key = platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set_string("DriveRoot", u"/srv/drives"));
    const auto root = ServiceDriveRoot();
    EXPECT_EQ(root, "/srv/drives");
    EXPECT_EQ(DriveFolder(u"Z:"), root / "Z");
    EXPECT_EQ(DriveFolder(u"z"), root / "Z");
    for (std::u16string_view bad : { u"", u"1:", u"ZZ", u"Z:/", u"/tmp" })
        EXPECT_TRUE(DriveFolder(bad).empty());
}

} // namespace
} // namespace main_window
