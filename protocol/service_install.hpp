#pragma once
// Installing and removing the service "qmsvc" through the service control manager: the service
// program and the client library both install it.

#include <filesystem>
#include <optional>
#include <string_view>

inline constexpr std::string_view service_name = "qmsvc";
inline constexpr std::string_view service_display_name = "Quillmap Service";
inline constexpr std::string_view service_description = "Manages Quillmap mounted drives by servicing IO requests";

// The file of that name (a Windows name of ours, "qmsvc.exe") in the running program's folder,
// when it opens for reading.
std::optional<std::filesystem::path> find_program_file(std::string_view name);
bool install_service();
// Installs `program` as the service exactly as install_service does once it found the program: a
// running service is left as it is, any other is removed and created again; then it is started.
// The client library's install road takes this too.
bool create_service_from(const std::filesystem::path& program);
bool uninstall_service();
