#pragma once
// Installing and removing the service "qmsvc" through the service control manager.

#include <filesystem>
#include <optional>
#include <string_view>

inline constexpr std::string_view service_display_name = "Quillmap Service";
inline constexpr std::string_view service_description = "Manages Quillmap mounted drives by servicing IO requests";

// The file of that name (a Windows name of ours, "qmsvc.exe") in the running program's folder,
// when it opens for reading.
std::optional<std::filesystem::path> find_program_file(std::string_view name);
bool install_service();
bool uninstall_service();
