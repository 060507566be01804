/*
 * Finds the "qmfs" service through the platform service manager, reports the process id it
 * records, and ends and removes it; stop_driver_service uses driver_service_pid to poll for the
 * end.
 */
#include "tests/support/driver_service.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/service_manager.hpp"

namespace testsupport {

namespace {

std::optional<platform::service_handle> driver_service() {
    std::error_code ec;
    auto scm = platform::service_manager::open(platform::scm_access::all, ec);
    // A failure to open either the manager or the service gives nullopt; the error codes are
    // dropped.
    return scm ? scm->open_service("qmfs", platform::service_access::all, ec) : std::nullopt;
}

}  // namespace

pid_t driver_service_pid() {
    auto svc = driver_service();
    if (!svc) return 0;
    std::error_code ec;
    auto status = svc->query_status(ec);
    return status && status->state != platform::service_state::stopped ? status->pid : 0;
}

void stop_driver_service() {
    using namespace std::chrono_literals;
    if (pid_t pid = driver_service_pid(); pid > 0) {
        // Only the process the service manager started and still sees alive gets the signal.
        ::kill(pid, SIGTERM);
        // Polls every 10 ms, at most 500 times, which gives SIGTERM up to 5 s; SIGKILL follows,
        // then up to 1 s more of polling.
        for (int i = 0; i < 500 && driver_service_pid() == pid; ++i) std::this_thread::sleep_for(10ms);
        if (driver_service_pid() == pid) ::kill(pid, SIGKILL);
        for (int i = 0; i < 100 && driver_service_pid() == pid; ++i) std::this_thread::sleep_for(10ms);
    }
    std::error_code ec;
    if (auto svc = driver_service()) svc->remove(ec);
}

}  // namespace testsupport
