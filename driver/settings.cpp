#include "driver/settings.hpp"

#include "driver/request_channel.hpp"
#include "platform/registry.hpp"

#include <algorithm>

namespace qmfs {

namespace {

// A day: no call waits longer, whatever the setting says.
constexpr std::uint32_t max_timeout_seconds = 86400;

} // namespace

std::chrono::milliseconds request_timeout()
{
    auto key = platform::registry_key::open(platform::registry_hive::local_machine, "SOFTWARE\\Tessaline Inc\\Quillmap");
    const auto seconds = key ? key->query_dword("DriverRequestTimeout") : std::nullopt;
    if (!seconds || *seconds == 0)
        return request_channel::default_answer_bound;
    return std::chrono::seconds(std::min(*seconds, max_timeout_seconds));
}

} // namespace qmfs
