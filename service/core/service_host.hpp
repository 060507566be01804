#pragma once
// The service program's host: the service main function with its start-up order, the control
// handler and status reports, the fatal-error reporter, the crash hook and the clearing of the
// cache folder at start.

#include "platform/service_manager.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

class drv_mgr;

inline constexpr std::string_view command_pipe_name = "\\\\.\\pipe\\corvessa_service_commands";

void service_main(std::string_view name);
void Service_Ctrl(std::uint32_t control);
void SetTheServiceStatus(platform::service_state state, std::uint32_t exit_code, std::uint32_t check_point,
                         std::uint32_t wait_hint);
// The fatal-error reporter: logs the failed call with errno, stops the service (on the service main
// thread it runs the shutdown at once, which the drive manager's workers need to end), reports
// STOP_PENDING with a rising check point for each second the workers still run, then STOPPED with
// the error as the exit code. Returns to its caller, which carries on; the main loop then stops.
void report_api_error(const char* api_name);
void on_crash();
// Service start's steps that the fatal-error reporter relies on: where the states are reported,
// and which drive manager's workers a stop waits for (null: none).
void register_status_reports(std::string_view name);
void publish_drive_manager(drv_mgr* drives);
// Deletes the cache files ("cache" and a number) the service made in `folder`, then the folder
// when it is left empty. Nothing else is touched: no other file, no link, no subfolder.
void clear_cache_folder(const std::filesystem::path& folder);
