#pragma once
// The mount record a parameter block asks for: 'mnt2' for the base form, 'mntd' for the WebDAV form
// and 'mntf' for the FTP form. Everything the block points to is copied into the record.

#include "api/qmapi.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace qmapi {

// nullopt for a block that is none of the three forms (the caller answers -10).
std::optional<std::vector<std::uint8_t>> build_mount_request(const MountDriveParams* params);

} // namespace qmapi
