#pragma once
// FTP site restrictions as the FTP form of the mount parameters carries them.

#include "api/qmapi.h"

#include <cstdint>

namespace testsupport {

// One restriction entry for every session type: the eight limits, the idle time-out and one
// pooled session per drive and per file.
QMFTPRESTRICTIONS restriction_all_types(std::uint32_t limit);

}  // namespace testsupport
