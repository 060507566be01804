/*
 * Controls the qmsvc service through the platform service manager during a swap. Stop and start
 * requests are retried a fixed number of times, and the service state is then polled until it is
 * reached, both paced by service_timing. When a stop is not accepted or does not finish in time,
 * the pid the manager reports is killed, but only after checking that it runs the configured
 * program file. wait_until_writable polls a file until it opens for writing, and
 * configured_service_program reads the configured program path with query-only rights.
 */
#include "swapper/service_control.hpp"

#include "platform/service_manager.hpp"
#include "platform/unique_fd.hpp"
#include "swapper/messages.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace swapper {
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// The program path of a configured command: inside the quotation marks when it has them.
fs::path program_of(std::string image)
{
    // For "/opt/q/qmsvc" --run, everything up to the first quote goes, leaving /opt/q/qmsvc"
    // --run, then everything from the last quote, leaving /opt/q/qmsvc; unquoted text is kept
    // whole, arguments included.
    if (auto first = image.find('"'); first != std::string::npos) image.erase(0, first + 1);
    if (auto last = image.rfind('"'); last != std::string::npos) image.erase(last);
    return image;
}

platform::service_handle open_service()
{
    std::error_code ec;
    auto scm = platform::service_manager::open(platform::scm_access::all, ec);
    if (!scm) throw swap_error("OpenSCManager returned error");
    auto service = scm->open_service(service_name, platform::service_access::all, ec);
    if (!service) throw swap_error("OpenService returned error");
    return std::move(*service);
}

fs::path read_program(const platform::service_handle& service)
{
    std::error_code ec;
    auto config = service.query_config(ec);
    if (!config) throw swap_error("Error getting service configuration\n" + ec.message());
    return program_of(config->image_path);
}

bool reaches(const platform::service_handle& service, platform::service_state state, const service_timing& timing)
{
    // A failed status query counts as a miss; with the defaults, 101 polls 100 ms apart wait about
    // ten seconds.
    for (int i = 0; i < timing.status_polls; ++i) {
        std::error_code ec;
        auto status = service.query_status(ec);
        if (status && status->state == state) return true;
        std::this_thread::sleep_for(timing.poll_pause);
    }
    return false;
}

void stop_service(const service_timing& timing)
{
    auto service = open_service();
    bool requested = false;
    for (int i = 0; i < timing.request_attempts && !requested; ++i) {
        std::error_code ec;
        // A service that is not active counts as having accepted the stop, so the state poll
        // follows at once.
        requested = service.control(platform::service_control::stop, nullptr, ec)
            || ec == platform::service_error::service_not_active;
        if (!requested) std::this_thread::sleep_for(timing.request_pause);
    }
    if (requested && reaches(service, platform::service_state::stopped, timing)) return;
    // Reached when the request was never accepted or the service did not stop in time; the kill is
    // followed by a second full wait.
    kill_service_process(service, read_program(service));
    if (!reaches(service, platform::service_state::stopped, timing))
        throw swap_error("Timed out waiting for Quillmap service to stop.");
}

void start_service(const service_timing& timing)
{
    auto service = open_service();
    bool requested = false;
    for (int i = 0; i < timing.request_attempts && !requested; ++i) {
        std::error_code ec;
        requested = service.start(ec) || ec == platform::service_error::service_already_running;
        if (!requested) std::this_thread::sleep_for(timing.request_pause);
    }
    if (!requested) throw swap_error("Timed out waiting for Quillmap service to start.");
    if (!reaches(service, platform::service_state::running, timing))
        throw swap_error("Timed out waiting for Quillmap service be running.");
}

} // namespace

bool wait_until_writable(const fs::path& path, std::chrono::milliseconds poll, std::chrono::milliseconds limit,
                         int& error, std::chrono::milliseconds slow_after, const std::function<void()>& on_slow)
{
    const auto first = clock_type::now();
    bool slow_called = false;
    for (;;) {
        // O_NONBLOCK keeps the open itself from waiting; any failure is retried until the limit.
        platform::unique_fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd) return true;
        error = errno;
        // In milliseconds, the unit of the limits: the default `slow_after` (the largest
        // millisecond count) would overflow in the clock's nanoseconds.
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - first);
        // This is checked only after a failed open, so even a zero limit makes one attempt; with a
        // 20 ms poll and a 2000 ms limit, about a hundred attempts are made.
        if (waited > limit) return false;
        if (waited > slow_after && !slow_called && on_slow) {
            slow_called = true;
            on_slow();
        }
        std::this_thread::sleep_for(poll);
    }
}

void kill_service_process(const platform::service_handle& service, const fs::path& image)
{
    std::error_code ec;
    const auto status = service.query_status(ec);
    // No status, a stopped service or no pid means there is nothing of the service to end.
    if (!status || status->state == platform::service_state::stopped || status->pid <= 0) return;
    // The process is held by a descriptor before it is checked: the checks then hold for the
    // process signalled, even when its pid is reused meanwhile.
    platform::unique_fd process(static_cast<int>(::syscall(SYS_pidfd_open, status->pid, 0)));
    if (!process) {
        // ESRCH means the process already ended, so nothing is left to do.
        if (errno == ESRCH) return;
        throw_last_error("OpenProcess error");
    }
    const fs::path wanted = fs::weakly_canonical(image, ec);
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(status->pid) + "/exe", ec);
    // When the exe link of the pid cannot be read or differs from the canonical form of the
    // configured path, nothing is signalled.
    if (ec || exe != wanted) return;
    const auto still = service.query_status(ec);
    // The status is read again so the kill goes ahead only while the service still reports this
    // same pid and has not stopped.
    if (!still || still->state == platform::service_state::stopped || still->pid != status->pid) return;
    // ESRCH here means the process exited between the checks and the signal, which counts as done.
    if (::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
        throw_last_error("OpenProcess error");
}

std::optional<fs::path> configured_service_program()
{
    std::error_code ec;
    auto scm = platform::service_manager::open(platform::scm_access::connect, ec);
    // Only connect and query-config rights are asked for, and a failure at any step yields nullopt
    // rather than an exception.
    auto service = scm ? scm->open_service(service_name, platform::service_access::query_config, ec) : std::nullopt;
    auto config = service ? service->query_config(ec) : std::nullopt;
    if (!config) return std::nullopt;
    return program_of(config->image_path);
}

void stop_or_start_service(bool start, const service_timing& timing)
{
    if (start) start_service(timing);
    else stop_service(timing);
}

} // namespace swapper
