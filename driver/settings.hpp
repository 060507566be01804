#pragma once
// The driver's own settings, read once at start from HKLM "SOFTWARE\Tessaline Inc\Quillmap".

#include <chrono>

namespace qmfs {

// "DriverRequestTimeout" (REG_DWORD, seconds): how long one file-system call may wait for the
// service in all, however many requests it sends, before it fails with EIO. Longer than any retry
// the service makes on its own; 0 or a missing value gives the default.
std::chrono::milliseconds request_timeout();

} // namespace qmfs
