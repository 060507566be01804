/*
 * Loads the service's settings anew from the local-machine registry key on each call, and reads
 * from them whether the progress bridge runs.
 */
#include "gui/main/service_settings_view.hpp"

#include "platform/registry.hpp"

namespace main_window {

service_settings ServiceSettings()
{
    service_settings settings;
    settings.load(platform::registry_key::open(platform::registry_hive::local_machine, service_settings_key));
    return settings;
}

bool ServiceProgressBridgeOn() { return ServiceSettings().EnableProgressWindow; }

} // namespace main_window
