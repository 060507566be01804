#pragma once
// The swapper's run: parse the command line, act, give the exit code.

#include "swapper/service_control.hpp"

#include <chrono>
#include <span>
#include <string>

namespace swapper {

struct swapper_timing {
    std::chrono::milliseconds gui_exit { 10000 };
    std::chrono::milliseconds gui_file_poll { 20 };
    std::chrono::milliseconds gui_file_limit { 2000 };
    service_timing service;
};

// Arguments without the program name; 0 on success or when there is nothing to do, 1 on failure.
int swapper_main(std::span<const std::string> args, const swapper_timing& timing = {});

} // namespace swapper
