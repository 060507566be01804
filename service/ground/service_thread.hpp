#pragma once
// The service main thread, where periodic timers are armed and expire (through APCs). Service
// start records it before the drive manager exists.

#include "platform/apc.hpp"

void set_service_thread(platform::apc_target thread);
platform::apc_target service_thread();
