#pragma once
// The service's settings as the window reads them: opened only, never made, so a window that
// runs before the service leaves the service's key alone.

#include "protocol/service_settings.hpp"

namespace main_window {

service_settings ServiceSettings();

// Whether the service runs its progress bridge (setting "EnableProgressWindow"), so that a
// progress window can attach to it.
bool ServiceProgressBridgeOn();

} // namespace main_window
