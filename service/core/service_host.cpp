#include "service/core/service_host.hpp"

#include "platform/event.hpp"
#include "platform/paths.hpp"
#include "platform/wait.hpp"
#include "service/ground/debug_output.hpp"
#include "service/core/automount_builder.hpp"
#include "service/core/automount_records.hpp"
#include "service/core/command_server.hpp"
#include "service/core/driver_install.hpp"
#include "service/core/drv_mgr.hpp"
#include "service/core/gui_man.hpp"
#include "service/ground/ftp_limits.hpp"
#include "service/ground/service_log.hpp"
#include "service/core/volumes.hpp"
#include "service/ground/service_thread.hpp"
#include "service/ground/settings.hpp"
#include "service/ground/shutdown_signal.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Lives for the process: the control thread may still set it while the service main ends.
platform::event& stop_event()
{
    static platform::event event(true, false);
    return event;
}

std::mutex status_lock;
std::optional<platform::service_status_handle> status_handle;
// Read by the crash hook without a lock; manager_lock keeps the manager alive for the reporter.
std::atomic<drv_mgr*> drive_manager { nullptr };
std::mutex manager_lock;
// The error that stopped the service, its exit code from then on.
std::atomic<std::uint32_t> fatal_error { 0 };

// How long each wait for the workers lasts, the wait hint reported meanwhile, and how many
// waits a stop gets before it is reported done all the same.
constexpr std::uint32_t worker_wait_ms = 1000;
constexpr std::uint32_t stop_wait_hint_ms = 3000;
constexpr std::uint32_t max_worker_waits = 120;

bool report_status(platform::service_state state, std::uint32_t exit_code, std::uint32_t check_point,
                   std::uint32_t wait_hint)
{
    platform::service_status status;
    status.type = platform::service_type::own_process;
    status.state = state;
    status.controls_accepted = state == platform::service_state::start_pending
        ? 0
        : platform::accept_stop | platform::accept_shutdown;
    status.exit_code = exit_code;
    status.check_point = check_point;
    status.wait_hint = wait_hint;
    std::lock_guard hold(status_lock);
    return status_handle && status_handle->report(status);
}

// True once no worker of the published drive manager runs (or none is published).
bool workers_ended(std::uint32_t wait_ms)
{
    std::lock_guard hold(manager_lock);
    drv_mgr* drives = drive_manager.load();
    return !drives || drives->wait_for_workers(wait_ms);
}

bool is_cache_file_name(const char* name)
{
    if (std::strncmp(name, "cache", 5) != 0 || name[5] == '\0') return false;
    for (const char* p = name + 5; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// Whether the service was deleted while it ran (an uninstall): it goes once it has stopped.
bool marked_for_delete(std::string_view name)
{
    std::error_code ec;
    auto scm = platform::service_manager::open(platform::scm_access::all, ec);
    auto self = scm ? scm->open_service(name, platform::service_access::change_config, ec) : std::nullopt;
    if (!self) return false;
    // Changing nothing fails only for a service marked for delete.
    self->change_config(platform::no_change, platform::no_change, platform::no_change, std::nullopt, ec);
    return ec == platform::service_error::service_marked_for_delete;
}

} // namespace

void SetTheServiceStatus(platform::service_state state, std::uint32_t exit_code, std::uint32_t check_point,
                         std::uint32_t wait_hint)
{
    if (!report_status(state, exit_code, check_point, wait_hint)) report_api_error("SetServiceStatus");
}

void report_api_error(const char* api_name)
{
    const int error = errno;
    std::string text = std::string("API = ") + api_name + ", " + "error code = " + std::to_string(error) + ", "
        + "message = " + std::strerror(error) + "\n";
    debug_output(text.c_str());
    log_event("%s", text.c_str());
    std::uint32_t none = 0;
    fatal_error.compare_exchange_strong(none, static_cast<std::uint32_t>(error));
    stop_event().set();
    // The main loop would fire the shutdown next; the workers end only with it.
    if (service_thread().is_current_thread()) fire_shutdown();
    // A failing report is not reported again.
    for (std::uint32_t check_point = 1; check_point <= max_worker_waits && !workers_ended(worker_wait_ms);
         ++check_point)
        report_status(platform::service_state::stop_pending, 0, check_point, stop_wait_hint_ms);
    report_status(platform::service_state::stopped, static_cast<std::uint32_t>(error), 0, 0);
}

void register_status_reports(std::string_view name)
{
    std::lock_guard hold(status_lock);
    status_handle = platform::register_service_ctrl_handler(name, Service_Ctrl);
}

void publish_drive_manager(drv_mgr* drives)
{
    std::lock_guard hold(manager_lock);
    drive_manager = drives;
}

void Service_Ctrl(std::uint32_t control)
{
    bool stop = control == platform::service_control::stop || control == platform::service_control::shutdown;
    SetTheServiceStatus(stop ? platform::service_state::stop_pending : platform::service_state::running, 0, 0, 0);
    debug_output("SetTheServiceStatus, Service_Ctrl function\n");
    if (stop) {
        stop_event().set();
        debug_output("Signal service_main thread\n");
    }
}

void on_crash()
{
    // Runs in a signal handler: quick_dismount_all_drives does only async-signal-safe work.
    if (drv_mgr* drives = drive_manager.load()) drives->quick_dismount_all_drives();
}

void clear_cache_folder(const std::filesystem::path& folder)
{
    // An empty, relative or root folder is not a folder the service made for its cache.
    if (folder.empty() || !folder.is_absolute() || folder == folder.root_path()) return;
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    DIR* listing = ::fdopendir(::dup(dir));
    if (listing) {
        while (dirent* entry = ::readdir(listing)) {
            if (!is_cache_file_name(entry->d_name)) continue;
            struct stat st;
            if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                ::unlinkat(dir, entry->d_name, 0);
        }
        ::closedir(listing);
    }
    ::close(dir);
    // The next drive's cache makes the folder again; one that still holds other things stays.
    ::rmdir(folder.c_str());
}

void service_main(std::string_view name)
{
    service_settings& settings = global_settings();
    settings.load();
    ftp_limits_load(global_ftp_limits());
    set_log_switch(settings.LogGeneralEvents);
    set_service_thread(platform::apc_target::current());
    fatal_error = 0;

    std::vector<std::uint8_t> reply_buffer;
    {
        // The bridge outlives the drive manager: transfers still end while the drives go.
        gui_man bridge;
        drv_mgr drives;
        publish_drive_manager(&drives);
        log_event("Service started\r\n");
        register_status_reports(name);
        stop_event().reset();
        bridge.start(drives, stop_event(), settings.EnableProgressWindow);
        clear_cache_folder(settings.cache_folder());
        volumes::clean_after_crash(settings.drive_root(), platform::paths::volume_path(0).parent_path());

        registry_automount_store records(load_cipher_key(), build_automount_record);
        command_context context { drives, &records, [&bridge](uid_t uid) { bridge.show_network_activity_window(uid); },
                                  reply_buffer, &bridge };
        command_server server(context, stop_event());
        auto pipe = platform::paths::pipe_path(command_pipe_name);
        if (pipe && server.create_pipe_instance(*pipe)) {
            SetTheServiceStatus(platform::service_state::running, 0, 0, 0);
            debug_output("SetTheServiceStatus, SERVICE_RUNNING\n");
            process_startup_drives_mount(drives, records);
            log_event("Main loop...\r\n");
            const auto end = server.run([] {
                log_event("Shutdown signal received: Notifying subscribers...\r\n");
                fire_shutdown();
            });
            if (end == command_server::loop_end::stopped) {
                platform::sleep_ms(0, true);
                log_event("Shutdown signal received: Done, now proceed with stopping\r\n");
            }
        }
        server.close_all();
        bridge.stop();
        publish_drive_manager(nullptr);
        // An uninstall stops the service and deletes it: the driver goes too, now that no drive
        // is left on it. A plain stop keeps the driver for the next start.
        if (marked_for_delete(name)) RemoveDriver();
        debug_output("SetTheServiceStatus, SERVICE_STOPPED\n");
        SetTheServiceStatus(platform::service_state::stopped, fatal_error.load(), 0, 0);
    }
    std::lock_guard hold(status_lock);
    status_handle.reset();
}
