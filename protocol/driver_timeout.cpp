/*
 * Reads the per-call driver timeout in seconds from the service's registry key; a missing key,
 * missing value or zero gives one minute.
 */
#include "protocol/driver_timeout.hpp"

#include "platform/registry.hpp"
#include "protocol/service_settings.hpp"

#include <algorithm>
#include <cstdint>

namespace {

constexpr std::chrono::seconds default_timeout{60};
constexpr std::uint32_t max_timeout_seconds = 86400;

} // namespace

std::chrono::milliseconds driver_request_timeout()
{
    auto key = platform::registry_key::open(platform::registry_hive::local_machine, service_settings_key);
    const auto seconds = key ? key->query_dword("DriverRequestTimeout") : std::nullopt;
    if (!seconds || *seconds == 0)
        return default_timeout;
    // Larger values are clamped to 86400 seconds, one day.
    return std::chrono::seconds(std::min(*seconds, max_timeout_seconds));
}
