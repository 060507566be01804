#include "service/ground/filetime.hpp"

namespace {

constexpr std::int64_t epoch_1601_to_1970 = 11644473600;
constexpr std::int64_t last_time = 32535215999; // 3000-12-31 23:59:59, the end of gmtime64's range

} // namespace

std::uint64_t time64_to_filetime(std::int64_t time) noexcept
{
    // Out of range gives the sentinel; 0 gives (0 + 11644473600) * 10^7 = 116444736000000000.
    if (time < 0 || time > last_time)
        return invalid_filetime;
    return static_cast<std::uint64_t>(time + epoch_1601_to_1970) * 10000000u;
}
