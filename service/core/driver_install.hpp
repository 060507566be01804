#pragma once
// Installs the driver as the file-system-driver service "qmfs" (its program beside the service's
// own) and starts it, and removes it again. Every step is logged.

#include <filesystem>

inline constexpr const char* driver_service_name = "qmfs";

// The driver program: "qmfs.sys" in the service program's folder, under its Linux name.
std::filesystem::path driver_program_path();

bool InstallAndRunDriver();
// Stops the driver service (its volumes go with it) and deletes it; the service entry goes once
// the driver process has ended. True when no driver service is left installed (none counts).
bool RemoveDriver();
