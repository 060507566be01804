#pragma once
// The service's settings, read once at service start from HKLM "SOFTWARE\Tessaline Inc\Quillmap".
// Reading never fails: a missing value, or one stored with another type, is written back with the
// value in use, so the registry shows every setting after the first start. The GUI reads the same
// record (opened only, never made).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class registry_key;
}

inline constexpr std::string_view service_settings_key = "SOFTWARE\\Tessaline Inc\\Quillmap";

class service_settings {
public:
    // Defaults; LogPathName and CacheFolder under QUILLMAP_ROOT as it is at construction.
    service_settings();

    // Reads (and writes back) every general setting from the service's key in HKLM. A key that
    // cannot be opened or made leaves every field as it is and writes nothing.
    void load();
    // The same from a given key (nullopt: the key could not be opened).
    void load(const std::optional<platform::registry_key>& key);

    // The log file and cache folder as paths (the fields hold UTF-16 text).
    std::filesystem::path log_path() const;
    std::filesystem::path cache_folder() const;
    // Where drive letters appear: the link "<DriveRoot>/X" leads to the volume of drive X.
    std::filesystem::path drive_root() const;

    bool QuerySpaceAtMount = true;
    bool UseOutdatingOnlyForListing = true;
    bool UseFolderStamps = false; // not in the registry; nothing turns it on
    bool UseSyncReading = true;
    bool AllowSynchronousUpload = true;
    bool LogGeneralEvents = true;
    bool UseReadAhead = true;
    bool ShowNetErrors = true; // read and written back; nothing uses it
    bool EnableProgressWindow = false; // the progress bridge's GUI thread, for an attached window
    std::u16string LogPathName;
    std::uint32_t FolderContentsOutdateTime = 10000;
    std::uint32_t MaxCacheSize = 0xFFFFFFFFu; // 64 KiB blocks; all ones: no limit
    std::uint32_t ModifyingOpsQueueSize = 1;  // 0 in the registry is used as 1
    std::uint32_t InitialCacheSize = 1024;
    std::uint32_t CacheSizeIncrement = 256;
    std::uint32_t CacheSizeRelativeIncrement = 10;
    std::uint32_t ReadBufferSize = 64;
    // Drives one user other than root may have mounted at a time (each takes a cache file).
    std::uint32_t MaxDrivesPerUser = 16;
    // Milliseconds a login and its connection test may take in all before the mount fails with -2.
    std::uint32_t LoginTimeLimit = 30000;
    // Milliseconds the end of a drive waits for its changes to reach the server; what has not by
    // then is kept in the owner's recovery folder.
    std::uint32_t UnmountWaitLimit = 60000;
    std::uint32_t MaxListingSize = 64u * 1024 * 1024; // bytes of one folder listing from a server
    std::uint32_t MaxListingEntries = 1000000;        // entries of one folder listing
    std::u16string CacheFolder;
    std::u16string DriveRoot;
};
