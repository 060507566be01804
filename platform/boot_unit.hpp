#pragma once
// Start at boot where systemd manages the system: a service of the service manager whose start
// type is automatic gets a unit "quillmap-<name>.service" in /etc/systemd/system, enabled for
// multi-user.target, that runs its program as the service manager would (the service marker in
// its environment). Elsewhere nothing starts services at boot (README: "Starting at boot").

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::boot_unit {

// systemd manages this system (it keeps /run/systemd/system while it runs).
bool systemd_runs();

std::filesystem::path unit_path(std::string_view service_name);
// The enabling link in multi-user.target.wants.
std::filesystem::path wanted_by_link(std::string_view service_name);

// The unit's text for the service's program.
std::string unit_text(std::string_view service_name, std::string_view display_name, std::string_view image_path);

// Writes the unit and enables it; false with the error when a file could not be written.
bool install(std::string_view service_name, std::string_view display_name, std::string_view image_path,
             std::error_code& ec);
// Disables and deletes the unit; none is fine.
bool remove(std::string_view service_name, std::error_code& ec);

} // namespace platform::boot_unit
