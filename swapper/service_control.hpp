#pragma once
// Stopping and starting the service "qmsvc" for the swap, with the waits that let a slow service
// finish and end one that does not stop by itself.

#include "platform/service_manager.hpp"

#include <chrono>
#include <functional>
#include <string_view>
#include <filesystem>
#include <optional>

namespace swapper {

inline constexpr std::string_view service_name = "qmsvc";

struct service_timing {
    int request_attempts = 21;
    std::chrono::milliseconds request_pause { 100 };
    int status_polls = 101;
    std::chrono::milliseconds poll_pause { 100 };
};

// Stops the service and waits until it has stopped, ending its process when it does not stop by
// itself, or starts it and waits until it runs; throws swap_error. Other processes running the
// service's program file are left alone: the swap replaces files by renaming over them.
void stop_or_start_service(bool start, const service_timing& timing = {});

// Ends the service's own process: the pid the service manager reports while the service has not
// stopped, and only when that process runs the program file `image`. Nothing else is signalled.
void kill_service_process(const platform::service_handle& service, const std::filesystem::path& image);

// The program file the service runs, as configured; nullopt when the service is not installed.
std::optional<std::filesystem::path> configured_service_program();

// Polls every `poll` until `path` can be opened for reading and writing (a running program's file
// cannot); calls `on_slow` once when `slow_after` has passed. False when `limit` passed first, with
// the last error in `error`.
bool wait_until_writable(const std::filesystem::path& path, std::chrono::milliseconds poll,
                         std::chrono::milliseconds limit, int& error,
                         std::chrono::milliseconds slow_after = std::chrono::milliseconds::max(),
                         const std::function<void()>& on_slow = {});

} // namespace swapper
