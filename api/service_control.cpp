// The service control road of the connection: finding, installing and starting "qmsvc", and its
// start type.

#include "api/module_path.hpp"
#include "api/service_connection.hpp"

#include "platform/paths.hpp"
#include "protocol/service_install.hpp"

#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace qmapi {
namespace {

using namespace platform;

// The type used when re_point rewrites a stopped service's program; the start type and error
// control are passed as no_change.
constexpr std::uint32_t service_program_type = service_type::own_process | service_type::interactive_process;

bool start(const service_handle& svc)
{
    std::error_code ec;
    // A service that is already running counts as started, so another starter winning the race is
    // not a failure.
    return svc.start(ec) || ec == service_error::service_already_running;
}

} // namespace

std::optional<std::filesystem::path> CServiceConnection::FindServiceProgram(std::string_view name) const
{
    // A name that linux_file_name cannot map gives nullopt before any file is touched.
    auto file = paths::linux_file_name(name);
    if (!file) return std::nullopt;
    auto path = module_file().parent_path() / *file;
    // The file is opened only to prove that it is readable, and the descriptor is closed at once.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    return path;
}

bool CServiceConnection::StartService(int* error_code)
{
    // There are at most two rounds. Only the first waits start_retry_delay, and only when the
    // service opened and access was not denied. The error codes are -15 when the service cannot be
    // opened, -14 when the start handle is denied, and -17 otherwise.
    for (int round = 0; round < 2; ++round) {
        bool opened = false;
        bool access_denied = false;
        std::error_code ec;
        auto scm = service_manager::open(scm_access::connect, ec);
        // service_ holds a query-only handle. It is reset on every path that does not return true,
        // so connected() stays false after a failure.
        if (scm) service_ = scm->open_service(service_name, service_access::query_status, ec);
        if (service_) {
            opened = true;
            auto status = service_->query_status(ec);
            if (status && status->state == service_state::running) return true;
            if (status && status->state == service_state::stopped && start_if_stopped) {
                // A second handle with change-config and start rights is opened. A denied access
                // is remembered so that the round can end with -14.
                auto svc = scm->open_service(service_name, service_access::change_config | service_access::start, ec);
                if (!svc && ec == service_error::access_denied) access_denied = true;
                if (svc) {
                    if (re_point) {
                        auto program = FindServiceProgram("qmsvc.exe");
                        if (!program
                            || !svc->change_config(service_program_type, no_change, no_change, program->string(), ec)) {
                            service_.reset();
                            *error_code = -17;
                            return false;
                        }
                    }
                    if (start(*svc)) return true;
                }
            }
            service_.reset();
        }
        // With install set, any failure to reach a running service goes straight to installation
        // in the first round, skipping the retry and the -15 and -14 codes.
        if (install) return InstallService(error_code);
        if (!opened) {
            *error_code = -15;
            return false;
        }
        if (access_denied) {
            *error_code = -14;
            return false;
        }
        if (round == 0) std::this_thread::sleep_for(start_retry_delay);
    }
    *error_code = -17;
    return false;
}

bool CServiceConnection::InstallService(int* error_code)
{
    *error_code = -17;
    auto program = FindServiceProgram("qmsvc.exe");
    if (!program) return false;
    if (!create_service_from(*program)) {
        std::error_code ec;
        // After a failed install, opening the manager with full access tells whether rights were
        // lacking: -14 if so, otherwise the -17 set above.
        if (!service_manager::open(scm_access::all, ec) && ec == service_error::access_denied) *error_code = -14;
        return false;
    }
    std::error_code ec;
    auto scm = service_manager::open(scm_access::connect, ec);
    // Installation does not start the service; success here means only that a new query handle
    // opened.
    if (scm) service_ = scm->open_service(service_name, service_access::query_status, ec);
    return service_.has_value();
}

bool CServiceConnection::RemoveService() { return uninstall_service(); }

int CServiceConnection::SetAutostart(bool autostart)
{
    // -1 when not connected.
    if (!service_) return -1;
    std::uint32_t start = autostart ? start_type::auto_start : start_type::demand_start;
    std::error_code ec;
    if (service_->change_config(no_change, start, no_change, std::nullopt, ec)) return 0;
    if (ec != service_error::access_denied) return -16;
    // The connection's handle may only query; ask for a handle that may change the configuration.
    auto scm = service_manager::open(scm_access::all, ec);
    auto svc = scm ? scm->open_service(service_name, service_access::change_config, ec) : std::nullopt;
    if (svc && svc->change_config(no_change, start, no_change, std::nullopt, ec)) return 0;
    return ec == service_error::access_denied ? -14 : -16;
}

int CServiceConnection::GetAutostart()
{
    if (!service_) return -1;
    std::error_code ec;
    auto scm = service_manager::open(scm_access::connect, ec);
    // A fresh handle with query-config rights is opened, because the connection's handle was
    // opened for status queries only.
    auto svc = scm ? scm->open_service(service_name, service_access::query_config, ec) : std::nullopt;
    auto config = svc ? svc->query_config(ec) : std::nullopt;
    if (!config) return -16;
    return config->start == start_type::auto_start ? 1 : 0;
}

} // namespace qmapi
