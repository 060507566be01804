/*
 * Registers, starts and removes the driver as a demand-start file-system-driver service through
 * the platform service manager, logging each step. InstallAndRunDriver first checks that the
 * driver program can be opened. If the service exists but is not running, it points the service at
 * the current program path; it then creates the service, which is a no-op when it exists, and
 * starts it. "Already exists", "already running", "not active", "not installed" and "marked for
 * delete" all count as success, so every step can be repeated.
 */
#include "service/core/driver_install.hpp"

#include "platform/paths.hpp"
#include "platform/service_manager.hpp"
#include "service/ground/service_log.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace platform;

bool InstallDriver(const service_manager& scm, const std::string& path)
{
    log_event("InstallDriver...\r\n");
    std::error_code ec;
    // The service name serves as both the name and the display name. When the service already
    // exists, its path is left as it was; InstallAndRunDriver updates the path beforehand.
    auto service = scm.create_service(driver_service_name, driver_service_name, service_access::all,
                                      service_type::file_system_driver, start_type::demand_start,
                                      error_control_normal, path, ec);
    if (service) {
        log_event("InstallDriver: Success\r\n");
        return true;
    }
    if (ec == service_error::service_exists) {
        log_event("InstallDriver: Service already exists, that's OK\r\n");
        return true;
    }
    log_event("InstallDriver: CreateService failed!  Error = %s", error_text(ec.value()).c_str());
    return false;
}

bool StartDriver(const service_manager& scm)
{
    log_event("StartDriver...\r\n");
    std::error_code ec;
    // Starting needs the service opened by name first; a failure to open ends the start with
    // false.
    auto service = scm.open_service(driver_service_name, service_access::all, ec);
    if (!service) {
        log_event("StartDriver: OpenService failed!  Error = %s", error_text(ec.value()).c_str());
        return false;
    }
    if (service->start(ec)) {
        log_event("StartDriver: Success\r\n");
        return true;
    }
    if (ec == service_error::service_already_running) {
        log_event("StartDriver: Service already running, that's OK\r\n");
        return true;
    }
    log_event("StartDriver: StartService failure!  Error = %s", error_text(ec.value()).c_str());
    return false;
}

} // namespace

std::filesystem::path driver_program_path()
{
    // When the platform has no mapped name for the driver file, the plain service name is used in
    // the program folder.
    return paths::program_dir() / paths::linux_file_name("qmfs.sys").value_or("qmfs");
}

bool InstallAndRunDriver()
{
    log_event("InstallAndRunDriver...\r\n");
    const auto path = driver_program_path();
    // The file is opened only to prove it exists and is readable, then closed at once.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_event("InstallAndRunDriver: Unable to find driver (%s) : %s\r\n", "qmfs.sys", path.c_str());
        return false;
    }
    ::close(fd);

    log_event("InstallAndRunDriver: Finding out driver status...\r\n");
    std::error_code ec;
    auto scm = service_manager::open(scm_access::all, ec);
    bool ok = false;
    if (scm) {
        // When the service cannot be opened, for example because it is not installed, the status
        // check is skipped and InstallDriver below creates it.
        if (auto service = scm->open_service(driver_service_name, service_access::all, ec)) {
            auto status = service->query_status(ec);
            // A failed status query counts as not running; its state is then logged as 0.
            if (status && status->state == service_state::running) {
                log_event("InstallAndRunDriver: Driver service is running\r\n");
            } else {
                log_event("InstallAndRunDriver: Driver service is not running, state=%d\r\n",
                          status ? static_cast<int>(status->state) : 0);
                log_event("InstallAndRunDriver: Changing it's executable path...\r\n");
                // Only the program path changes; type, start type and error control keep their
                // values. A failure here ends the whole install.
                if (!service->change_config(no_change, no_change, no_change, path.string(), ec)) {
                    log_event("InstallAndRunDriver: ChangeServiceConfig failed\r\n");
                    return false;
                }
            }
        }
        // Start runs only after install succeeds; a failure to open the service manager leaves ok
        // false.
        ok = InstallDriver(*scm, path.string()) && StartDriver(*scm);
    }
    if (ok) {
        log_event("InstallAndRunDriver: Success\r\n");
        return true;
    }
    log_event("InstallAndRunDriver: Unable to install driver\r\n");
    return false;
}

bool RemoveDriver()
{
    log_event("RemoveDriver...\r\n");
    std::error_code ec;
    auto scm = service_manager::open(scm_access::all, ec);
    if (!scm) {
        log_event("RemoveDriver: OpenSCManager failed!  Error = %s", error_text(ec.value()).c_str());
        return false;
    }
    auto service = scm->open_service(driver_service_name, service_access::all, ec);
    if (!service) {
        if (ec == service_error::service_does_not_exist) {
            log_event("RemoveDriver: Driver is not installed, that's OK\r\n");
            return true;
        }
        log_event("RemoveDriver: OpenService failed!  Error = %s", error_text(ec.value()).c_str());
        return false;
    }
    // A stop refused because the service is not running still lets the removal go on.
    if (!service->control(service_control::stop, nullptr, ec) && ec != service_error::service_not_active) {
        log_event("RemoveDriver: ControlService failed!  Error = %s", error_text(ec.value()).c_str());
        return false;
    }
    // A service already marked for deletion counts as removed.
    if (!service->remove(ec) && ec != service_error::service_marked_for_delete) {
        log_event("RemoveDriver: DeleteService failed!  Error = %s", error_text(ec.value()).c_str());
        return false;
    }
    log_event("RemoveDriver: Success\r\n");
    return true;
}
