#pragma once
// Per-connection settings: a WebDAV connection embeds a plain drive_settings, an FTP connection
// an ftp::drive_settings with its own copy of the FTP limits.

#include "service/ground/ftp_limits.hpp"

#include <cstdint>
#include <vector>

class drive_settings {
public:
    drive_settings() = default;
    drive_settings(const drive_settings&) = default;
    drive_settings& operator=(const drive_settings&) = default;
    virtual ~drive_settings() = default;
};

namespace ftp {

class drive_settings : public ::drive_settings {
public:
    // Copies the global limits as they are now, so a drive keeps the limits of its service start.
    drive_settings() : limits(global_ftp_limits()) {}

    ftp_limits limits;
    std::vector<std::uint32_t> array; // carried empty: nothing fills it
};

} // namespace ftp
