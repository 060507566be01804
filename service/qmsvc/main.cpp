// qmsvc: "/Install" and "/Uninstall" install and remove the service; otherwise the program runs as
// the service the service manager started.

#include "platform/service_manager.hpp"
#include "protocol/service_install.hpp"
#include "service/core/automount_records.hpp"
#include "service/core/crash_hook.hpp"
#include "service/core/service_host.hpp"
#include "service/ground/debug_output.hpp"

#include <clocale>
#include <string>
#include <string_view>

int main(int argc, char** argv)
{
    if (argc > 1) {
        std::string_view verb = argv[1];
        if (verb == "/Install") {
            // The AutoMount records' key is made here, before the service can first run.
            load_cipher_key();
            return install_service() ? 0 : 1;
        }
        if (verb == "/Uninstall") return uninstall_service() ? 0 : 1;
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
