#pragma once
// The FTP session limits: fifteen signed 32-bit values, the first eight read from HKLM
// "SOFTWARE\Tessaline Inc\Quillmap\FTP". Each FTP drive keeps a copy taken when it is built.

#include <array>
#include <cstdint>
#include <optional>

namespace platform {
class registry_key;
}

struct ftp_limits {
    enum index : std::size_t {
        MaxReadSessionsPerFile = 0,
        MaxReadSessions = 1,
        MaxRandomSessionsPerFile = 2,
        MaxRandomSessions = 3,
        MaxSequentialSessionsPerFile = 4,
        MaxSequentialSessions = 5,
        MaxSessionsPerFile = 6,
        MaxSessions = 7,
        idle_timeout_ms = 10,
        max_pooled_sessions = 13,
        max_pooled_sessions_per_file = 14,
        count = 15,
    };
    static constexpr std::size_t registry_count = 8; // indexes 0-7 come from the registry

    std::array<std::int32_t, count> values{2, 4, 2, 4, 2, 4, 2, 4, 1, 1, 5000, 1000, 1000, 1, 1};

    std::int32_t operator[](index i) const noexcept { return values[i]; }
    std::int32_t& operator[](index i) noexcept { return values[i]; }
};

// The registry names of indexes 0-7.
extern const std::array<const char*, ftp_limits::registry_count> ftp_limit_names;

// Reads indexes 0-7 from the FTP key (made when missing), writing back any value that is missing
// or not a DWORD. A key that cannot be opened leaves the block as it is.
void ftp_limits_load(ftp_limits& block);
void ftp_limits_load(ftp_limits& block, const std::optional<platform::registry_key>& key);

// The one block loaded at service start.
ftp_limits& global_ftp_limits();
