/*
 * Loads FTP limits 0-7 from a registry key under the service settings key, naming each value by
 * ftp_limit_names in index order, and keeps the one global block drives copy.
 */
#include "service/ground/ftp_limits.hpp"

#include "platform/registry.hpp"
#include "service/ground/settings.hpp"

#include <string>

// The order must match indexes 0-7 of ftp_limits::index, since the loop pairs name i with
// values[i].
const std::array<const char*, ftp_limits::registry_count> ftp_limit_names{
    "MaxReadSessionsPerFile", "MaxReadSessions",       "MaxRandomSessionsPerFile",
    "MaxRandomSessions",      "MaxSequentialSessionsPerFile", "MaxSequentialSessions",
    "MaxSessionsPerFile",     "MaxSessions",
};

void ftp_limits_load(ftp_limits& block)
{
    const std::string path = std::string(service_settings_key) + "\\FTP";
    ftp_limits_load(block, platform::registry_key::create(platform::registry_hive::local_machine, path));
}

void ftp_limits_load(ftp_limits& block, const std::optional<platform::registry_key>& key)
{
    if (!key)
        return;
    // A value that is missing or not a DWORD is written back from the block, so the key ends up
    // naming every limit; a stored 0xFFFFFFFF reads as -1.
    for (std::size_t i = 0; i < ftp_limits::registry_count; ++i) {
        if (auto v = key->query_dword(ftp_limit_names[i]))
            block.values[i] = static_cast<std::int32_t>(*v);
        else
            key->set_dword(ftp_limit_names[i], static_cast<std::uint32_t>(block.values[i]));
    }
}

ftp_limits& global_ftp_limits()
{
    // Built with its defaults on first call, then shared by every later caller.
    static ftp_limits block;
    return block;
}
