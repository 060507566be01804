// A minimal service for the service manager tests: reports RUNNING, waits for a stop or shutdown
// control, reports STOPPED with the exit code 7 so the tests see its own report.

#include "platform/event.hpp"
#include "platform/service_manager.hpp"
#include "platform/wait.hpp"

#include <optional>

int main()
{
    std::error_code ec;
    bool ran = platform::run_service_dispatcher("qmtestsvc", [](std::string_view name) {
        platform::event stop(true, false);
        std::optional<platform::service_status_handle> status;
        status = platform::register_service_ctrl_handler(name, [&](std::uint32_t) {
            status->report({ platform::service_type::own_process, platform::service_state::stop_pending });
            stop.set();
        });
        status->report({ platform::service_type::own_process, platform::service_state::running,
                         platform::accept_stop | platform::accept_shutdown });
        stop.wait(platform::infinite);
        platform::service_status stopped { platform::service_type::own_process, platform::service_state::stopped };
        stopped.exit_code = 7;
        status->report(stopped);
    }, ec);
    return ran ? 0 : 3;
}
