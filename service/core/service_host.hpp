#pragma once
// The service program's host: the service main function with its start-up order, the control
// handler and status reports, the fatal-error reporter, the crash hook and the clearing of the
// cache folder at start.

#include "platform/service_manager.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

inline constexpr std::string_view command_pipe_name = "\\\\.\\pipe\\corvessa_service_commands";

void service_main(std::string_view name);
void Service_Ctrl(std::uint32_t control);
void SetTheServiceStatus(platform::service_state state, std::uint32_t exit_code, std::uint32_t check_point,
                         std::uint32_t wait_hint);
void report_api_error(const char* api_name);
void on_crash();
// Deletes the cache files ("cache" and a number) the service made in `folder`, then the folder
// when it is left empty. Nothing else is touched: no other file, no link, no subfolder.
void clear_cache_folder(const std::filesystem::path& folder);
