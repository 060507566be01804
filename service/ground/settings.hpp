#pragma once
// The service's one settings record, loaded at service start.

#include "protocol/service_settings.hpp"

service_settings& global_settings();
