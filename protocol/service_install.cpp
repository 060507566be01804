#include "protocol/service_install.hpp"

#include "platform/paths.hpp"
#include "platform/service_manager.hpp"
#include "platform/tick.hpp"

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace platform;

namespace {

// How long an uninstall waits for a starting service to take its stop: a start reads settings
// and makes the command pipe, which takes well under a second.
constexpr std::uint32_t start_pending_wait_ms = 30000;

bool started(const service_handle& svc)
{
    std::error_code ec;
    return svc.start(ec) || ec == service_error::service_already_running;
}

} // namespace

std::optional<std::filesystem::path> find_program_file(std::string_view name)
{
    auto file = paths::linux_file_name(name);
    if (!file) return std::nullopt;
    auto path = paths::program_dir() / *file;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    return path;
}

bool install_service()
{
    std::error_code ec;
    // A service that exists: leave a running one alone, start a stopped one from this program.
    if (auto scm = service_manager::open(scm_access::connect, ec)) {
        auto svc = scm->open_service(service_name, service_access::query_status | service_access::user_defined_control, ec);
        auto status = svc ? svc->query_status(ec) : std::nullopt;
        if (status && status->state == service_state::running) return true;
        if (status && status->state == service_state::stopped) {
            auto change = scm->open_service(service_name, service_access::change_config | service_access::start, ec);
            auto program = find_program_file("qmsvc.exe");
            if (change && program
                && change->change_config(service_type::own_process | service_type::interactive_process, no_change,
                                         no_change, program->string(), ec)
                && started(*change))
                return true;
        }
    }
    auto program = find_program_file("qmsvc.exe");
    return program && create_service_from(*program);
}

bool create_service_from(const std::filesystem::path& program)
{
    std::error_code ec;
    auto scm = service_manager::open(scm_access::all, ec);
    if (!scm) return false;
    if (auto svc = scm->open_service(service_name, service_access::all, ec)) {
        auto status = svc->query_status(ec);
        if (status && status->state == service_state::running) return true;
        uninstall_service();
    }
    // A service deleted while it still ran stays marked for delete until it has stopped.
    std::uint32_t begin = tick_count();
    std::optional<service_handle> svc;
    for (;;) {
        svc = scm->create_service(service_name, service_display_name, service_access::all, service_type::own_process,
                                  start_type::auto_start, error_control_normal, program.string(), ec);
        if (svc) break;
        if (ec != service_error::service_marked_for_delete || tick_count() - begin >= 10000) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    svc->change_description(service_description, ec);
    return started(*svc);
}

bool uninstall_service()
{
    std::error_code ec;
    auto scm = service_manager::open(scm_access::all, ec);
    auto svc = scm ? scm->open_service(service_name, service_access::all, ec) : std::nullopt;
    if (!svc) return false;
    // A service still starting takes no control yet; removed meanwhile, it would run on with no
    // record to stop it by. It gets its stop once it reports running (or ends by itself).
    const std::uint32_t begin = tick_count();
    while (!svc->control(service_control::stop, nullptr, ec)) {
        if (ec == service_error::service_not_active) break;
        if (ec != service_error::service_cannot_accept_ctrl || tick_count() - begin >= start_pending_wait_ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return svc->remove(ec);
}
