// qmsvc: "/Install" and "/Uninstall" install and remove the service; otherwise the program runs as
// the service the service manager started.

#include "platform/service_manager.hpp"
#include "protocol/service_install.hpp"
#include "service/core/automount_records.hpp"
#include "service/core/crash_hook.hpp"
#include "service/core/driver_install.hpp"
#include "service/core/service_host.hpp"
#include "service/ground/debug_output.hpp"

#include <chrono>
#include <clocale>
#include <string>
#include <string_view>
#include <thread>

namespace {

// How long an uninstall waits for the service to stop before it leaves the driver's removal to the
// service itself, which removes it at the end of its stop.
constexpr auto service_stop_wait = std::chrono::seconds(30);

bool service_stopped(std::chrono::steady_clock::duration within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        std::error_code ec;
        auto scm = platform::service_manager::open(platform::scm_access::connect, ec);
        auto svc = scm ? scm->open_service(service_name, platform::service_access::query_status, ec) : std::nullopt;
        if (!svc && ec == platform::service_error::service_does_not_exist) return true;
        auto status = svc ? svc->query_status(ec) : std::nullopt;
        if (status && status->state == platform::service_state::stopped) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Removes the service, and the driver once the service no longer uses it: no process of ours is
// left. The result is the service's removal.
bool uninstall()
{
    const bool removed = uninstall_service();
    if (service_stopped(service_stop_wait)) RemoveDriver();
    return removed;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        std::string_view verb = argv[1];
        if (verb == "/Install") {
            // The AutoMount records' key is made here, before the service can first run.
            load_cipher_key();
            return install_service() ? 0 : 1;
        }
        if (verb == "/Uninstall") return uninstall() ? 0 : 1;
    }
    install_crash_hook(on_crash);
    std::setlocale(LC_ALL, "");
    debug_output("Entered service code\n");
    std::error_code ec;
    if (platform::run_service_dispatcher(service_name, service_main, ec)) {
        debug_output("StartServiceCtrlDispatcher OK\n");
    } else {
        std::string text = "Error code for StartServiceCtrlDispatcher: " + std::to_string(ec.value()) + ".\n";
        debug_output(text.c_str());
    }
    return 0;
}
