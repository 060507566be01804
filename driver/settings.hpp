#pragma once
// The driver's own settings, read once at start from HKLM "SOFTWARE\Tessaline Inc\Quillmap".

#include <chrono>

namespace qmfs {

// "DriverRequestTimeout" (REG_DWORD, seconds): how long a file-system call waits for the service's
// answer before it fails with EIO. Longer than any retry the service makes on its own; 0 or a
// missing value gives the default.
std::chrono::milliseconds request_timeout();

} // namespace qmfs
