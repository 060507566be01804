// A stand-in for the service program: runs as the service "qmsvc" under the service manager,
// reports RUNNING and stops on the stop control. With QM_FAKE_SERVICE_MODE=ignore-stop in its
// environment it takes the control and goes on running, as a hung service would. "hold MS READY":
// the program run by hand, not as the service: creates the file READY and exits after MS ms.

#include "platform/event.hpp"
#include "platform/service_manager.hpp"
#include "platform/wait.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

int main(int argc, char** argv)
{
    if (argc == 4 && std::string_view(argv[1]) == "hold") {
        std::ofstream(argv[3]).flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[2])));
        return 0;
    }
    const char* mode = std::getenv("QM_FAKE_SERVICE_MODE");
    const bool ignore_stop = mode && std::string_view(mode) == "ignore-stop";
    std::error_code ec;
    bool ran = platform::run_service_dispatcher("qmsvc", [&](std::string_view name) {
        platform::event stop(true, false);
        std::optional<platform::service_status_handle> status;
        status = platform::register_service_ctrl_handler(name, [&](std::uint32_t) {
            if (ignore_stop) return;
            status->report({ platform::service_type::own_process, platform::service_state::stop_pending });
            stop.set();
        });
        status->report({ platform::service_type::own_process, platform::service_state::running,
                         platform::accept_stop | platform::accept_shutdown });
        stop.wait(platform::infinite);
        status->report({ platform::service_type::own_process, platform::service_state::stopped });
    }, ec);
    return ran ? 0 : 3;
}
