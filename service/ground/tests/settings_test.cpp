/*
 * Runs service_settings and ftp_limits loading against the registry under a temporary root. A
 * first load writes every value with its type and default. Later loads use right-typed stored
 * values, rewrite wrong-typed or unreadable ones with the default, ignore relative folders while
 * leaving their text, and replace a garbled value file. When the key cannot be opened, a load
 * changes nothing. The fixture's key() gives the settings key, or a subkey joined with a
 * backslash.
 */
#include "service/ground/drive_settings.hpp"
#include "service/ground/ftp_limits.hpp"
#include "service/ground/settings.hpp"

#include "platform/codepage.hpp"
#include "platform/registry.hpp"

#include <fstream>

#include "temp_root.hpp"

using platform::reg_type;
using platform::registry_hive;
using platform::registry_key;

class Settings : public temp_root_test {
protected:
    registry_key key(const std::string& sub = "")
    {
        std::string path(service_settings_key);
        if (!sub.empty())
            path += "\\" + sub;
        auto k = registry_key::create(registry_hive::local_machine, path);
        EXPECT_TRUE(k);
        return *k;
    }
};

TEST_F(Settings, FirstLoadWritesEveryValueWithItsTypeAndDefault)
{
    service_settings s;
    s.load();
    ftp_limits limits;
    ftp_limits_load(limits);

    const auto k = key();
    // The list is not alphabetical, so the comparison needs value_names to give the names in the
    // order load wrote them.
    const std::vector<std::string> general{
        "UseOutdatingOnlyForListing", "UseSyncReading", "UseReadAhead", "QuerySpaceAtMount",
        "FolderContentsOutdateTime", "ReadBufferSize", "InitialCacheSize", "MaxCacheSize",
        "CacheSizeIncrement", "CacheSizeRelativeIncrement", "ModifyingOpsQueueSize", "MaxListingSize",
        "MaxListingEntries", "AllowSynchronousUpload", "LogGeneralEvents", "ShowNetErrors", "EnableProgressWindow",
        "MaxDrivesPerUser",
        "LoginTimeLimit", "UnmountWaitLimit", "LogPathName", "CacheFolder", "DriveRoot"};
    EXPECT_EQ(k.value_names(), general);
    // 64u << 20 is 67108864, and 0xFFFFFFFF is the largest DWORD.
    const std::pair<const char*, std::uint32_t> dwords[] = {
        {"UseOutdatingOnlyForListing", 1}, {"UseSyncReading", 1}, {"UseReadAhead", 1},
        {"QuerySpaceAtMount", 1}, {"FolderContentsOutdateTime", 10000}, {"ReadBufferSize", 64},
        {"InitialCacheSize", 1024}, {"MaxCacheSize", 0xFFFFFFFFu}, {"CacheSizeIncrement", 256},
        {"CacheSizeRelativeIncrement", 10}, {"ModifyingOpsQueueSize", 1}, {"MaxListingSize", 64u << 20},
        {"MaxListingEntries", 1000000}, {"AllowSynchronousUpload", 1},
        {"LogGeneralEvents", 1}, {"ShowNetErrors", 1}, {"EnableProgressWindow", 0}, {"MaxDrivesPerUser", 16},
        {"LoginTimeLimit", 30000}, {"UnmountWaitLimit", 60000}};
    for (auto [name, value] : dwords)
        EXPECT_EQ(k.query_dword(name), value) << name;
    EXPECT_EQ(k.query("LogPathName")->type, reg_type::sz);
    EXPECT_EQ(k.query_string("LogPathName"), platform::utf8_to_utf16((root_ / "var/log/qmsvc.log").string()));
    // Both default paths sit under the temporary root, and the accessors return them as paths.
    EXPECT_EQ(k.query_string("CacheFolder"), platform::utf8_to_utf16((root_ / "var/cache/quillmap").string()));
    EXPECT_EQ(s.log_path(), root_ / "var/log/qmsvc.log");
    EXPECT_EQ(s.cache_folder(), root_ / "var/cache/quillmap");

    const auto ftp = key("FTP");
    const std::vector<std::string> ftp_names(ftp_limit_names.begin(), ftp_limit_names.end());
    EXPECT_EQ(ftp.value_names(), ftp_names);
    const std::uint32_t ftp_defaults[] = {2, 4, 2, 4, 2, 4, 2, 4};
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(ftp.query_dword(ftp_limit_names[i]), ftp_defaults[i]) << ftp_limit_names[i];
    // Of the 15 limits, the first eight match the values read back from the FTP key above.
    EXPECT_EQ(limits.values, (std::array<std::int32_t, 15>{2, 4, 2, 4, 2, 4, 2, 4, 1, 1, 5000, 1000, 1000, 1, 1}));
}

TEST_F(Settings, StoredValuesAreUsedAndWrongTypesRewritten)
{
    const auto k = key();
    k.set_string("UseReadAhead", u"yes");                  // wrong type: rewritten as DWORD 1
    k.set_dword("UseSyncReading", 7);                      // any non-zero is true
    k.set_dword("LogGeneralEvents", 0);
    k.set_dword("ModifyingOpsQueueSize", 0);               // used as 1, kept 0
    k.set_dword("ReadBufferSize", 128);
    k.set_binary("InitialCacheSize", std::vector<std::uint8_t>{1, 0, 0, 0}); // not a DWORD
    k.set_string("LogPathName", u"/srv/log/q.log", reg_type::expand_sz);
    k.set_dword("CacheFolder", 5);                          // wrong type

    service_settings s;
    // Taken from a fresh record before load, so the check does not depend on the root's layout.
    const auto default_cache = s.CacheFolder;
    s.load();
    EXPECT_TRUE(s.UseReadAhead);
    EXPECT_EQ(k.query("UseReadAhead")->type, reg_type::dword);
    EXPECT_EQ(k.query_dword("UseReadAhead"), 1u);
    EXPECT_TRUE(s.UseSyncReading);
    EXPECT_EQ(k.query_dword("UseSyncReading"), 7u) << "a right-typed value is left as stored";
    EXPECT_FALSE(s.LogGeneralEvents);
    EXPECT_EQ(s.ModifyingOpsQueueSize, 1u);
    EXPECT_EQ(k.query_dword("ModifyingOpsQueueSize"), 0u);
    EXPECT_EQ(s.ReadBufferSize, 128u);
    // The 4-byte binary value is not taken as a DWORD, so the default 1024 is used and written
    // back.
    EXPECT_EQ(s.InitialCacheSize, 1024u);
    EXPECT_EQ(k.query_dword("InitialCacheSize"), 1024u);
    EXPECT_EQ(s.LogPathName, u"/srv/log/q.log");
    // The DWORD stored under CacheFolder is replaced by the default text, both in memory and in
    // the key.
    EXPECT_EQ(s.CacheFolder, default_cache);
    EXPECT_EQ(k.query_string("CacheFolder"), default_cache);
    // UseFolderStamps is not among the 23 stored names and is expected to be false after load.
    EXPECT_FALSE(s.UseFolderStamps);
}

TEST_F(Settings, RelativeCacheFolderIsNotUsed)
{
    const auto k = key();
    k.set_string("CacheFolder", u"rwc");
    service_settings s;
    const auto default_cache = s.CacheFolder;
    s.load();
    // A relative folder is ignored, but unlike a wrong type, its stored text is not overwritten.
    EXPECT_EQ(s.CacheFolder, default_cache);
    EXPECT_EQ(k.query_string("CacheFolder"), u"rwc") << "the stored text stays";

    k.set_string("CacheFolder", u"/srv/cache");
    // Loading the same record again picks up the changed value.
    s.load();
    EXPECT_EQ(s.cache_folder(), "/srv/cache");
}

TEST_F(Settings, DriveRootDefaultsUnderTheRootAndTakesOnlyAnAbsoluteFolder)
{
    const auto k = key();
    service_settings s;
    s.load();
    // No DriveRoot has been stored yet, so the default under the root is used.
    EXPECT_EQ(s.drive_root(), root_ / "media/quillmap");
    k.set_string("DriveRoot", u"drives");
    s.load();
    // The relative text leaves the default in place.
    EXPECT_EQ(s.drive_root(), root_ / "media/quillmap");
    k.set_string("DriveRoot", u"/srv/drives");
    s.load();
    EXPECT_EQ(s.drive_root(), "/srv/drives");
}

TEST_F(Settings, GarbageValueFileIsReplacedWithDefaults)
{
    const auto k = key();
    k.set_dword("ReadBufferSize", 128);
    // Cuts the key's value file to 20 bytes; load then finds no usable values and writes all 23
    // defaults afresh, so the 128 is lost.
    std::filesystem::resize_file(k.folder() / "values", 20);
    service_settings s;
    s.load();
    EXPECT_EQ(s.ReadBufferSize, 64u);
    EXPECT_EQ(k.value_names().size(), 23u);
    EXPECT_EQ(k.query_dword("ReadBufferSize"), 64u);
}

TEST_F(Settings, UnopenableKeyKeepsDefaultsAndWritesNothing)
{
    // A file where the registry folder should be.
    std::filesystem::create_directories(root_ / "var/lib/quillmap");
    // This text is 12 bytes; the size check afterwards shows load wrote nothing there.
    std::ofstream(root_ / "var/lib/quillmap/registry") << "not a folder";
    service_settings s;
    s.UseReadAhead = false; // whatever is in the fields stays
    s.load();
    EXPECT_FALSE(s.UseReadAhead);
    EXPECT_EQ(s.ReadBufferSize, 64u);
    ftp_limits limits;
    ftp_limits_load(limits);
    EXPECT_EQ(limits[ftp_limits::MaxSessions], 4);
    EXPECT_EQ(std::filesystem::file_size(root_ / "var/lib/quillmap/registry"), 12u);
}

TEST_F(Settings, FtpLimitsReadStoredValuesAndDrivesKeepTheirCopy)
{
    const auto ftp = key("FTP");
    ftp.set_dword("MaxSessions", 9);
    // 0xFFFFFFFF read into the signed limit becomes -1.
    ftp.set_dword("MaxReadSessions", 0xFFFFFFFFu);
    // A string stored for a DWORD limit: the default 4 is used and written back.
    ftp.set_string("MaxRandomSessions", u"3");
    ftp_limits limits;
    ftp_limits_load(limits);
    EXPECT_EQ(limits[ftp_limits::MaxSessions], 9);
    EXPECT_EQ(limits[ftp_limits::MaxReadSessions], -1);
    EXPECT_EQ(limits[ftp_limits::MaxRandomSessions], 4);
    EXPECT_EQ(ftp.query_dword("MaxRandomSessions"), 4u);

    // This is the global copy a drive_settings takes when it is built.
    global_ftp_limits() = limits;
    ftp::drive_settings drive;
    global_ftp_limits()[ftp_limits::MaxSessions] = 1;
    EXPECT_EQ(drive.limits[ftp_limits::MaxSessions], 9) << "a drive keeps the limits it started with";
    EXPECT_TRUE(drive.array.empty());
    // Restores the process-wide limits so later tests start from the defaults.
    global_ftp_limits() = ftp_limits{};
}
