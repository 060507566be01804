// Connection ids: one global counter shared by the WebDAV and FTP connections, starting at 0. A
// connection takes the next id while it is built (even when it fails afterwards); the id numbers
// the drive's cache file, so ids are never reused.
#pragma once

#include <cstdint>

std::uint32_t take_connection_id();
