#pragma once
// The service control manager: a daemonless one of our own. Its database is the registry key
// HKLM\SYSTEM\CurrentControlSet\Services\<name>; a started service is a detached process that
// reports its states to <run>/scm/<name>.status with its pid. Stop sends SIGTERM to the pid of
// that record once the process is confirmed to be the one that reported it. Root gets every
// right; other users may connect and query only. Rights are checked per handle.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

namespace platform {

// The environment variable that tells a program it runs as the service it names.
inline constexpr const char* service_marker = "QUILLMAP_SERVICE";

// Failures, numbered as the Windows errors the callers compare against.
enum class service_error {
    access_denied = 5,
    invalid_parameter = 87,
    service_already_running = 1056,
    service_disabled = 1058,
    service_does_not_exist = 1060,
    service_cannot_accept_ctrl = 1061,
    service_not_active = 1062,
    failed_service_controller_connect = 1063,
    service_marked_for_delete = 1072,
    service_exists = 1073,
    service_start_failed = 1053,
};
const std::error_category& service_category() noexcept;
std::error_code make_error_code(service_error e) noexcept;

enum class service_state : std::uint32_t {
    stopped = 1,
    start_pending = 2,
    stop_pending = 3,
    running = 4,
};

namespace service_type {
inline constexpr std::uint32_t file_system_driver = 0x2;
inline constexpr std::uint32_t own_process = 0x10;
inline constexpr std::uint32_t interactive_process = 0x100;
} // namespace service_type

namespace start_type {
inline constexpr std::uint32_t auto_start = 2;
inline constexpr std::uint32_t demand_start = 3;
inline constexpr std::uint32_t disabled = 4;
} // namespace start_type

inline constexpr std::uint32_t error_control_normal = 1;
inline constexpr std::uint32_t no_change = 0xFFFFFFFF;

namespace scm_access {
inline constexpr std::uint32_t connect = 0x0001;
inline constexpr std::uint32_t create_service = 0x0002;
inline constexpr std::uint32_t enumerate_service = 0x0004;
inline constexpr std::uint32_t all = 0xF003F;
} // namespace scm_access

namespace service_access {
inline constexpr std::uint32_t query_config = 0x0001;
inline constexpr std::uint32_t change_config = 0x0002;
inline constexpr std::uint32_t query_status = 0x0004;
inline constexpr std::uint32_t start = 0x0010;
inline constexpr std::uint32_t stop = 0x0020;
inline constexpr std::uint32_t interrogate = 0x0080;
inline constexpr std::uint32_t user_defined_control = 0x0100;
inline constexpr std::uint32_t remove = 0x10000;
inline constexpr std::uint32_t all = 0xF01FF;
} // namespace service_access

namespace service_control {
inline constexpr std::uint32_t stop = 1;
inline constexpr std::uint32_t interrogate = 4;
inline constexpr std::uint32_t shutdown = 5;
} // namespace service_control

// Controls a service accepts, as it reports them.
inline constexpr std::uint32_t accept_stop = 0x1;
inline constexpr std::uint32_t accept_shutdown = 0x4;

struct service_status {
    std::uint32_t type = service_type::own_process;
    service_state state = service_state::stopped;
    std::uint32_t controls_accepted = 0;
    std::uint32_t exit_code = 0;
    std::uint32_t check_point = 0;
    std::uint32_t wait_hint = 0;
    pid_t pid = 0; // 0 while stopped
};

struct service_config {
    std::uint32_t type = service_type::own_process;
    std::uint32_t start = start_type::demand_start;
    std::uint32_t error_control = error_control_normal;
    std::string image_path;
    std::string display_name;
    std::string description;
};

class service_handle;

// An open handle on the manager.
class service_manager {
public:
    static std::optional<service_manager> open(std::uint32_t access, std::error_code& ec);

    std::optional<service_handle> open_service(std::string_view name, std::uint32_t access,
                                               std::error_code& ec) const;
    std::optional<service_handle> create_service(std::string_view name, std::string_view display_name,
                                                 std::uint32_t access, std::uint32_t type, std::uint32_t start,
                                                 std::uint32_t error_control, std::string_view image_path,
                                                 std::error_code& ec) const;

private:
    explicit service_manager(std::uint32_t access) : access_(access) { }
    std::uint32_t access_;
};

// An open handle on one service.
class service_handle {
public:
    const std::string& name() const noexcept { return name_; }

    std::optional<service_status> query_status(std::error_code& ec) const;
    std::optional<service_config> query_config(std::error_code& ec) const;
    // Fields left at no_change (or an empty optional) keep their value.
    bool change_config(std::uint32_t type, std::uint32_t start, std::uint32_t error_control,
                       std::optional<std::string_view> image_path, std::error_code& ec) const;
    bool change_description(std::string_view description, std::error_code& ec) const;
    // Starts the program detached; true once it runs (it reports its own states from then on).
    bool start(std::error_code& ec) const;
    // Sends a control: stop (and shutdown) becomes SIGTERM to the service process. The status
    // after the control is returned through `status` when given.
    bool control(std::uint32_t control, service_status* status, std::error_code& ec) const;
    // Deletes the service; one that is still running is marked for delete and goes once it stops.
    bool remove(std::error_code& ec) const;

private:
    friend class service_manager;
    service_handle(std::string name, std::uint32_t access) : name_(std::move(name)), access_(access) { }
    bool allowed(std::uint32_t right, std::error_code& ec) const;

    std::string name_;
    std::uint32_t access_;
};

// ---- the service program's side ----

// Handle through which a running service reports its states.
class service_status_handle {
public:
    explicit service_status_handle(std::string name) : name_(std::move(name)) { }
    bool report(const service_status& status) const;

private:
    std::string name_;
};

// Runs `service_main` on the calling thread when the manager started this process as the service
// `name`; false with failed_service_controller_connect otherwise. The controls (SIGTERM: stop,
// SIGINT: shutdown) are delivered to the registered handler on a control thread of their own.
bool run_service_dispatcher(std::string_view name, const std::function<void(std::string_view name)>& service_main,
                            std::error_code& ec);
// Installs the control handler of the running service (from service_main).
service_status_handle register_service_ctrl_handler(std::string_view name,
                                                    std::function<void(std::uint32_t control)> handler);

} // namespace platform

template<>
struct std::is_error_code_enum<platform::service_error> : std::true_type { };
