/*
 * Reads service_settings from a registry key in the local-machine hive. The constructor sets the
 * three path fields from platform::paths, converted from UTF-8 to UTF-16, and the header supplies
 * the other defaults. load() then calls one helper per value: a value the key returns replaces its
 * field, and otherwise the field's current value is stored back. After reading, a queue size of 0
 * is raised to 1, and CacheFolder and DriveRoot are read into copies so that only an absolute
 * value replaces the default.
 */
#include "protocol/service_settings.hpp"

#include "platform/codepage.hpp"
#include "platform/paths.hpp"
#include "platform/registry.hpp"

namespace {

using platform::registry_key;

// Any nonzero DWORD counts as true, so a stored 2 gives true. When no DWORD comes back, the
// default is stored as 1 or 0 for the next start to read.
void load_bool(const registry_key& key, const char* name, bool& field)
{
    if (auto v = key.query_dword(name)) {
        field = *v != 0;
        return;
    }
    key.set_dword(name, field ? 1 : 0);
}

// The DWORD is used as it is, with no range check here. Of these fields, load() adjusts only
// ModifyingOpsQueueSize afterwards.
void load_u32(const registry_key& key, const char* name, std::uint32_t& field)
{
    if (auto v = key.query_dword(name)) {
        field = *v;
        return;
    }
    key.set_dword(name, field);
}

// sz or expand_sz (not expanded) replaces the field; anything else gets the field written back.
void load_string(const registry_key& key, const char* name, std::u16string& field)
{
    // A stored empty text also replaces the field.
    if (auto v = key.query_string(name)) {
        field = std::move(*v);
        return;
    }
    key.set_string(name, field);
}

} // namespace

service_settings::service_settings()
    : LogPathName(platform::utf8_to_utf16(platform::paths::log_file().string()))
    , CacheFolder(platform::utf8_to_utf16(platform::paths::cache_dir().string()))
    , DriveRoot(platform::utf8_to_utf16(platform::paths::default_drive_root().string()))
{
}

// This calls create rather than a plain open, so the first start makes the key. If create gives
// nullopt, the overload below returns without writing anything.
void service_settings::load()
{
    load(registry_key::create(platform::registry_hive::local_machine, service_settings_key));
}

void service_settings::load(const std::optional<registry_key>& key)
{
    if (!key)
        return;
    load_bool(*key, "UseOutdatingOnlyForListing", UseOutdatingOnlyForListing);
    load_bool(*key, "UseSyncReading", UseSyncReading);
    load_bool(*key, "UseReadAhead", UseReadAhead);
    load_bool(*key, "QuerySpaceAtMount", QuerySpaceAtMount);
    load_u32(*key, "FolderContentsOutdateTime", FolderContentsOutdateTime);
    load_u32(*key, "ReadBufferSize", ReadBufferSize);
    load_u32(*key, "InitialCacheSize", InitialCacheSize);
    load_u32(*key, "MaxCacheSize", MaxCacheSize);
    load_u32(*key, "CacheSizeIncrement", CacheSizeIncrement);
    load_u32(*key, "CacheSizeRelativeIncrement", CacheSizeRelativeIncrement);
    load_u32(*key, "ModifyingOpsQueueSize", ModifyingOpsQueueSize);
    load_u32(*key, "MaxListingSize", MaxListingSize);
    load_u32(*key, "MaxListingEntries", MaxListingEntries);
    // The check runs after reading, so a stored 0 is used as 1 while the registry keeps its 0.
    // When the value is missing, the default 1 is written instead.
    if (ModifyingOpsQueueSize == 0)
        ModifyingOpsQueueSize = 1;
    load_bool(*key, "AllowSynchronousUpload", AllowSynchronousUpload);
    load_bool(*key, "LogGeneralEvents", LogGeneralEvents);
    load_bool(*key, "ShowNetErrors", ShowNetErrors);
    load_bool(*key, "EnableProgressWindow", EnableProgressWindow);
    load_u32(*key, "MaxDrivesPerUser", MaxDrivesPerUser);
    load_u32(*key, "LoginTimeLimit", LoginTimeLimit);
    load_u32(*key, "UnmountWaitLimit", UnmountWaitLimit);
    load_string(*key, "LogPathName", LogPathName);

    // The cache folder is emptied at every start: a relative one would be taken against the
    // service's working folder, so only an absolute (or empty) value replaces the default.
    std::u16string cache = CacheFolder;
    // Through the copy, a missing value still gets the current default written back. A relative
    // value such as "cache" is read but then dropped.
    load_string(*key, "CacheFolder", cache);
    // Only the first unit is tested for '/'. An empty value also passes and leaves CacheFolder
    // empty.
    if (cache.empty() || cache.front() == u'/')
        CacheFolder = std::move(cache);
    // Letter links are made and removed there as root: only an absolute folder is taken.
    std::u16string drives = DriveRoot;
    load_string(*key, "DriveRoot", drives);
    // Unlike CacheFolder, an empty DriveRoot is refused and the default stays.
    if (!drives.empty() && drives.front() == u'/')
        DriveRoot = std::move(drives);
}

// The UTF-16 field is converted on every call; nothing is cached.
std::filesystem::path service_settings::log_path() const
{
    return platform::utf16_to_utf8(LogPathName);
}

std::filesystem::path service_settings::cache_folder() const
{
    return platform::utf16_to_utf8(CacheFolder);
}

std::filesystem::path service_settings::drive_root() const
{
    return platform::utf16_to_utf8(DriveRoot);
}
