/*
 * Runs a service control manager on Linux. Each service's configuration lives in a registry subkey
 * under the Services key, and its run state lives in a small key/value status file that writers
 * replace atomically while holding a per-service flock. Controller-side handles first check the
 * rights they were opened with. They then read or change registry values, start the program with a
 * double fork, and stop it by signalling the recorded pid only while that pid's start time still
 * matches the record. A record whose process has vanished or turned zombie reads as stopped. On
 * the service side, the dispatcher checks the environment marker set at spawn and turns SIGTERM
 * and SIGINT into stop and shutdown controls for the handler registered from service_main.
 */
#include "platform/service_manager.hpp"

#include "platform/boot_unit.hpp"
#include "platform/codepage.hpp"
#include "platform/paths.hpp"
#include "platform/registry.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

// Set in the environment of a started service; names the service the process runs as.
constexpr std::string_view services_key = "SYSTEM\\CurrentControlSet\\Services";
// A DWORD in the service's key; any nonzero value marks the service for delete, and a missing
// value means not marked.
constexpr std::string_view delete_flag = "DeleteFlag";

// Gives fixed text for each service_error; any other code falls through to a message carrying the
// bare number.
class service_category_impl final : public std::error_category {
public:
    const char* name() const noexcept override { return "service_manager"; }
    std::string message(int code) const override
    {
        switch (static_cast<service_error>(code)) {
        case service_error::access_denied: return "Access is denied.";
        case service_error::invalid_parameter: return "The parameter is incorrect.";
        case service_error::service_already_running: return "An instance of the service is already running.";
        case service_error::service_disabled: return "The service cannot be started because it is disabled.";
        case service_error::service_does_not_exist: return "The specified service does not exist as an installed service.";
        case service_error::service_cannot_accept_ctrl: return "The service cannot accept control messages at this time.";
        case service_error::service_not_active: return "The service has not been started.";
        case service_error::failed_service_controller_connect: return "The service process could not connect to the service controller.";
        case service_error::service_marked_for_delete: return "The specified service has been marked for deletion.";
        case service_error::service_exists: return "The specified service already exists.";
        case service_error::service_start_failed: return "The service did not respond to the start or control request in a timely fashion.";
        }
        return "service manager error " + std::to_string(code);
    }
};

// Returns false so callers can write `return fail(...)` or `ok || fail(...)` in one expression.
bool fail(std::error_code& ec, service_error e)
{
    ec = e;
    return false;
}

// Uses the effective uid; root skips the read-only limits applied in open and open_service.
bool is_root() { return ::geteuid() == 0; }

// A name is one registry key and one status file name.
bool valid_name(std::string_view name)
{
    // Keeps a name usable both as one registry subkey and as one file name under scm_dir; for
    // example "a/b", "a\b" and ".." are refused.
    return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/", 0) == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

// Only create_service passes make = true, so lookups and queries never create the Services path.
std::optional<registry_key> services_root(bool make)
{
    return make ? registry_key::create(registry_hive::local_machine, services_key)
                : registry_key::open(registry_hive::local_machine, services_key);
}

std::optional<registry_key> service_key(std::string_view name)
{
    auto root = services_root(false);
    // Gives nullopt if either the Services key or the service's own subkey is missing.
    return root ? root->open_subkey(name) : std::nullopt;
}

// For example, the name "spool" maps to scm_dir()/"spool.status".
std::filesystem::path status_path(std::string_view name) { return paths::scm_dir() / (std::string(name) + ".status"); }

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat): with the pid
// it names one process, whatever pid reuse happens later.
std::optional<std::uint64_t> process_start_time(pid_t pid)
{
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Searches from the end because the command name in parentheses may itself contain ')' or
    // spaces; close + 2 skips ") ".
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // The first token is field 3, so the loop reads 20 tokens and `field` ends up holding field
    // 22; fewer tokens give nullopt.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // After the command come the state (field 3) ... the start time (field 22).
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    // The state letter is the first character after ") ".
    if (text.substr(close + 2, 1) == "Z") return std::nullopt; // a zombie has ended
    // stoull throws on a non-numeric field, which is turned into nullopt here.
    try {
        return std::stoull(field);
    } catch (...) {
        return std::nullopt;
    }
}

struct status_record {
    service_status status;
    std::uint64_t start_time = 0;
};

// Serialises writers of one service's status file across processes.
class status_lock {
public:
    // The exclusive flock lasts for the object's lifetime and is released when fd_ closes. The
    // directory is created first so the lock file can be made on first use.
    explicit status_lock(std::string_view name)
    {
        std::error_code ec;
        std::filesystem::create_directories(paths::scm_dir(), ec);
        auto path = paths::scm_dir() / (std::string(name) + ".lock");
        fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (fd_) ::flock(fd_.get(), LOCK_EX);
    }

private:
    unique_fd fd_;
};

// Reads key/value pairs until the first one that fails to parse and skips unknown keys. Missing
// keys keep service_status defaults, so an empty file reads as stopped. Gives nullopt only when
// the file cannot be opened.
std::optional<status_record> read_status(std::string_view name)
{
    std::ifstream in(status_path(name));
    if (!in) return std::nullopt;
    status_record r;
    std::string key;
    std::uint64_t value;
    while (in >> key >> value) {
        if (key == "state") r.status.state = static_cast<service_state>(value);
        else if (key == "type") r.status.type = static_cast<std::uint32_t>(value);
        else if (key == "controls") r.status.controls_accepted = static_cast<std::uint32_t>(value);
        else if (key == "exit_code") r.status.exit_code = static_cast<std::uint32_t>(value);
        else if (key == "check_point") r.status.check_point = static_cast<std::uint32_t>(value);
        else if (key == "wait_hint") r.status.wait_hint = static_cast<std::uint32_t>(value);
        else if (key == "pid") r.status.pid = static_cast<pid_t>(value);
        else if (key == "start_time") r.start_time = value;
    }
    return r;
}

// The temp name carries the writer's pid, so two processes never share one temp file. rename then
// swaps the whole file at once, so readers, which take no lock, see either the old contents or the
// new.
bool write_status(std::string_view name, const status_record& r)
{
    std::error_code ec;
    std::filesystem::create_directories(paths::scm_dir(), ec);
    auto path = status_path(name);
    auto temp = path;
    temp += ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::trunc);
        out << "state " << static_cast<std::uint32_t>(r.status.state) << "\n"
            << "type " << r.status.type << "\n"
            << "controls " << r.status.controls_accepted << "\n"
            << "exit_code " << r.status.exit_code << "\n"
            << "check_point " << r.status.check_point << "\n"
            << "wait_hint " << r.status.wait_hint << "\n"
            << "pid " << r.status.pid << "\n"
            << "start_time " << r.start_time << "\n";
        if (!out.flush()) return false;
    }
    ::chmod(temp.c_str(), 0644);
    return ::rename(temp.c_str(), path.c_str()) == 0;
}

// A pid alone can be reused. For example, a record with pid 4242 and start 900 fails once 4242
// belongs to a process started at 1500, and it also fails for a gone or zombie process.
bool process_matches(const status_record& r)
{
    auto now = process_start_time(r.status.pid);
    return now && *now == r.start_time;
}

// The status as it stands: a record whose process is gone reads as stopped.
service_status current_status(std::string_view name)
{
    auto r = read_status(name);
    // Three cases read as stopped: no file, a record that says stopped, and a record whose process
    // no longer matches.
    if (!r || r->status.state == service_state::stopped || !process_matches(*r)) {
        service_status stopped;
        if (r) {
            stopped.type = r->status.type;
            // The exit code survives only from an explicit stopped report; a process that vanished
            // without reporting reads as exit code 0.
            stopped.exit_code = r->status.state == service_state::stopped ? r->status.exit_code : 0;
        }
        return stopped;
    }
    return r->status;
}

bool marked_for_delete(const registry_key& key) { return key.query_dword(delete_flag).value_or(0) != 0; }

// Removes the service's record, status and boot unit for good.
void erase_service(std::string_view name)
{
    // Removes the registry key, then the status file, then the boot unit; errors from each step
    // are not reported.
    if (auto root = services_root(false)) root->remove_subkey(name);
    std::error_code ec;
    std::filesystem::remove(status_path(name), ec);
    boot_unit::remove(name, ec);
}

// A service marked for delete goes as soon as its process is gone.
void collect_if_deleted(std::string_view name)
{
    auto key = service_key(name);
    // The key is kept while the process runs, so a marked service stays visible until it has
    // stopped.
    if (key && marked_for_delete(*key) && current_status(name).state == service_state::stopped) erase_service(name);
}

std::string narrow_value(const registry_key& key, std::string_view value)
{
    auto text = key.query_string(value);
    // A missing value reads as an empty string; the stored text is UTF-16 and is converted to
    // UTF-8 here.
    return text ? utf16_to_utf8(*text) : std::string();
}

bool set_text(const registry_key& key, std::string_view value, std::string_view text, reg_type type = reg_type::sz)
{
    // The registry holds UTF-16, so the UTF-8 text is converted before it is stored.
    return key.set_string(value, utf8_to_utf16(text), type);
}

// Start at boot follows the start type where systemd runs: an automatic service has its unit.
bool sync_boot_unit(std::string_view name, const registry_key& key, std::error_code& ec)
{
    // Without systemd there is nothing to keep in step, so this counts as success.
    if (!boot_unit::systemd_runs()) return true;
    // A missing Start value counts as demand_start, so the unit is removed.
    if (key.query_dword("Start").value_or(start_type::demand_start) == start_type::auto_start)
        return boot_unit::install(name, narrow_value(key, "DisplayName"), narrow_value(key, "ImagePath"), ec);
    return boot_unit::remove(name, ec);
}

// Starts `image` detached (own session, no terminal, standard streams on /dev/null) with the service
// marker in its environment. Gives the pid once exec succeeded.
std::optional<pid_t> spawn_detached(const std::string& image, std::string_view name, std::error_code& ec)
{
    // The pipe carries up to two messages from the children: the service pid, then an errno if
    // exec fails. O_CLOEXEC makes a successful exec close the grandchild's end.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ec = { errno, std::system_category() };
        return std::nullopt;
    }
    unique_fd read_end(report[0]), write_end(report[1]);
    std::string marker = std::string(service_marker) + "=" + std::string(name);
    // Build argv and the environment before forking: the children only call async-signal-safe code.
    std::vector<std::string> env_text;
    // Drops any existing marker entries so the program sees exactly one marker, naming this
    // service.
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind(std::string(service_marker) + "=", 0) != 0) env_text.emplace_back(*e);
    env_text.push_back(marker);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = image;
    char* argv[] = { arg0.data(), nullptr };

    // The middle child starts a new session and forks the real service, then exits. The service is
    // reparented away from the caller, which only has to reap the middle child.
    pid_t middle = ::fork();
    if (middle < 0) {
        ec = { errno, std::system_category() };
        return std::nullopt;
    }
    if (middle == 0) {
        ::setsid();
        pid_t service = ::fork();
        // The middle child sends the grandchild's pid, or -1 if that fork failed, and exits; the
        // parent does not use its exit status.
        if (service != 0) {
            ::write(write_end.get(), &service, sizeof service);
            ::_exit(service < 0 ? 1 : 0);
        }
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // fork keeps the caller's blocked signals (a process under run_service_dispatcher blocks
        // SIGTERM and SIGINT), so the mask is cleared before exec.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(image.c_str(), argv, envp.data());
        // Reached only when execve failed; its errno goes back through the pipe.
        int error = errno;
        ::write(write_end.get(), &error, sizeof error);
        ::_exit(127);
    }
    // The parent drops its own write end so its reads can reach end of file once both children
    // have closed theirs.
    write_end.reset();
    int wstatus = 0;
    // Reaps the middle child, retrying on EINTR; by then its pid message is already in the pipe.
    while (::waitpid(middle, &wstatus, 0) < 0 && errno == EINTR) { }
    pid_t pid = -1;
    // A short read or a pid of 0 or less (the middle child's fork failed) means nothing was
    // started.
    if (::read(read_end.get(), &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid) || pid <= 0) {
        ec = service_error::service_start_failed;
        return std::nullopt;
    }
    int exec_error = 0;
    ssize_t n;
    // Blocks until the grandchild either execs, which closes its end and gives 0 bytes, or writes
    // the errno of a failed exec.
    while ((n = ::read(read_end.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) { }
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
        ec = { exec_error, std::system_category() };
        return std::nullopt;
    }
    return pid;
}

// ---- service side ----

std::mutex handler_lock;
// Process-wide: set by register_service_ctrl_handler, cleared when the dispatcher ends, and read
// by deliver under handler_lock.
std::function<void(std::uint32_t)> control_handler;

// Copies the handler under the lock and calls it after releasing it. A handler may therefore
// re-register without deadlocking, and a replacement does not destroy the copy being run.
void deliver(std::uint32_t control)
{
    std::function<void(std::uint32_t)> handler;
    {
        std::lock_guard hold(handler_lock);
        handler = control_handler;
    }
    if (handler) handler(control);
}

} // namespace

const std::error_category& service_category() noexcept
{
    // One instance for the process, since error_code compares categories by identity.
    static const service_category_impl category;
    return category;
}

// Found by argument-dependent lookup through the is_error_code_enum specialisation, which lets
// code assign a service_error to a std::error_code.
std::error_code make_error_code(service_error e) noexcept { return { static_cast<int>(e), service_category() }; }

std::optional<service_manager> service_manager::open(std::uint32_t access, std::error_code& ec)
{
    ec.clear();
    constexpr std::uint32_t read_rights = scm_access::connect | scm_access::enumerate_service;
    // For example, a non-root caller asking for connect | create_service (0x3) leaves 0x3 & ~0x5 =
    // 0x2, so the request is denied.
    if (!is_root() && (access & ~read_rights) != 0) {
        ec = service_error::access_denied;
        return std::nullopt;
    }
    return service_manager(access);
}

std::optional<service_handle> service_manager::open_service(std::string_view name, std::uint32_t access,
                                                            std::error_code& ec) const
{
    ec.clear();
    if (!valid_name(name)) {
        ec = service_error::invalid_parameter;
        return std::nullopt;
    }
    constexpr std::uint32_t read_rights = service_access::query_config | service_access::query_status
        | service_access::interrogate;
    if (!is_root() && (access & ~read_rights) != 0) {
        ec = service_error::access_denied;
        return std::nullopt;
    }
    // Erasing needs write access, so only root collects a deleted service here.
    if (is_root()) collect_if_deleted(name);
    if (!service_key(name)) {
        ec = service_error::service_does_not_exist;
        return std::nullopt;
    }
    return service_handle(std::string(name), access);
}

std::optional<service_handle> service_manager::create_service(std::string_view name, std::string_view display_name,
                                                              std::uint32_t access, std::uint32_t type,
                                                              std::uint32_t start, std::uint32_t error_control,
                                                              std::string_view image_path, std::error_code& ec) const
{
    ec.clear();
    // Checks the rights this manager handle was opened with; open already refuses create_service
    // to non-root callers.
    if ((access_ & scm_access::create_service) == 0) {
        ec = service_error::access_denied;
        return std::nullopt;
    }
    if (!valid_name(name) || image_path.empty()) {
        ec = service_error::invalid_parameter;
        return std::nullopt;
    }
    // Frees the name if a marked service's process is gone. A key that still exists afterwards is
    // either a marked but running service or a live service.
    collect_if_deleted(name);
    if (auto existing = service_key(name)) {
        ec = marked_for_delete(*existing) ? service_error::service_marked_for_delete : service_error::service_exists;
        return std::nullopt;
    }
    auto root = services_root(true);
    auto key = root ? root->create_subkey(name) : std::nullopt;
    if (!key) {
        ec = service_error::access_denied;
        return std::nullopt;
    }
    // Stops at the first failed write; an empty display name falls back to the service name.
    bool ok = set_text(*key, "ImagePath", image_path, reg_type::expand_sz)
        && set_text(*key, "DisplayName", display_name.empty() ? name : display_name)
        && set_text(*key, "ObjectName", "LocalSystem") && key->set_dword("Type", type)
        && key->set_dword("Start", start) && key->set_dword("ErrorControl", error_control);
    // Erasing removes a half-written key. Any specific code set by sync_boot_unit is replaced with
    // access_denied.
    if (!ok || !sync_boot_unit(name, *key, ec)) {
        erase_service(name);
        ec = service_error::access_denied;
        return std::nullopt;
    }
    return service_handle(std::string(name), access);
}

bool service_handle::allowed(std::uint32_t right, std::error_code& ec) const
{
    ec.clear();
    // Every bit of `right` must be present; on success ec is left cleared.
    if ((access_ & right) != right) return fail(ec, service_error::access_denied);
    return true;
}

std::optional<service_status> service_handle::query_status(std::error_code& ec) const
{
    if (!allowed(service_access::query_status, ec)) return std::nullopt;
    // Checks that the key exists first, so a deleted service reports does-not-exist instead of
    // reading as stopped.
    if (!service_key(name_)) {
        ec = service_error::service_does_not_exist;
        return std::nullopt;
    }
    return current_status(name_);
}

std::optional<service_config> service_handle::query_config(std::error_code& ec) const
{
    if (!allowed(service_access::query_config, ec)) return std::nullopt;
    auto key = service_key(name_);
    if (!key) {
        ec = service_error::service_does_not_exist;
        return std::nullopt;
    }
    service_config c;
    // Missing values fall back to the same defaults as service_config.
    c.type = key->query_dword("Type").value_or(service_type::own_process);
    c.start = key->query_dword("Start").value_or(start_type::demand_start);
    c.error_control = key->query_dword("ErrorControl").value_or(error_control_normal);
    c.image_path = narrow_value(*key, "ImagePath");
    c.display_name = narrow_value(*key, "DisplayName");
    c.description = narrow_value(*key, "Description");
    return c;
}

bool service_handle::change_config(std::uint32_t type, std::uint32_t start, std::uint32_t error_control,
                                   std::optional<std::string_view> image_path, std::error_code& ec) const
{
    if (!allowed(service_access::change_config, ec)) return false;
    auto key = service_key(name_);
    if (!key) return fail(ec, service_error::service_does_not_exist);
    if (marked_for_delete(*key)) return fail(ec, service_error::service_marked_for_delete);
    bool ok = true;
    // Placing `&& ok` last still tries each requested write after an earlier one has failed.
    if (type != no_change) ok = key->set_dword("Type", type) && ok;
    if (start != no_change) ok = key->set_dword("Start", start) && ok;
    if (error_control != no_change) ok = key->set_dword("ErrorControl", error_control) && ok;
    if (image_path) ok = set_text(*key, "ImagePath", *image_path, reg_type::expand_sz) && ok;
    // The boot unit depends only on Start and ImagePath, so a change to type or error control
    // alone does not resync it.
    if (ok && (start != no_change || image_path)) ok = sync_boot_unit(name_, *key, ec);
    // Any failed write or resync is reported as access_denied.
    return ok || fail(ec, service_error::access_denied);
}

bool service_handle::change_description(std::string_view description, std::error_code& ec) const
{
    if (!allowed(service_access::change_config, ec)) return false;
    auto key = service_key(name_);
    if (!key) return fail(ec, service_error::service_does_not_exist);
    return set_text(*key, "Description", description) || fail(ec, service_error::access_denied);
}

bool service_handle::start(std::error_code& ec) const
{
    if (!allowed(service_access::start, ec)) return false;
    auto key = service_key(name_);
    if (!key) return fail(ec, service_error::service_does_not_exist);
    if (marked_for_delete(*key)) return fail(ec, service_error::service_marked_for_delete);
    // Start value 4 (disabled) refuses the start; a missing value counts as demand_start.
    if (key->query_dword("Start").value_or(start_type::demand_start) == start_type::disabled)
        return fail(ec, service_error::service_disabled);
    // Because a record whose process is gone reads as stopped, a service that died without
    // reporting can be started again.
    if (current_status(name_).state != service_state::stopped) return fail(ec, service_error::service_already_running);
    std::string image = narrow_value(*key, "ImagePath");
    // Returns once exec has succeeded; on failure ec already holds the errno or
    // service_start_failed.
    auto pid = spawn_detached(image, name_, ec);
    if (!pid) return false;
    // The lock is taken after the spawn and held through the read and write, so the new service's
    // report() cannot slip in between.
    status_lock hold(name_);
    // The service may have reported already; its own report stands.
    auto now = read_status(name_);
    // A record already carrying the new pid means the service has reported; otherwise there is no
    // file or the record is older, and an initial one is written.
    if (!now || now->status.pid != *pid) {
        status_record r;
        r.status.type = key->query_dword("Type").value_or(service_type::own_process);
        // A driver reports no states of its own: once started it runs and takes a stop.
        const bool driver = (r.status.type & service_type::file_system_driver) != 0;
        // For example, type 0x10 starts as start_pending with no controls accepted, while any type
        // with bit 0x2 set starts as running and accepts stop.
        r.status.state = driver ? service_state::running : service_state::start_pending;
        r.status.controls_accepted = driver ? accept_stop : 0;
        r.status.pid = *pid;
        // If the process is already gone this becomes 0, and the record fails process_matches and
        // so reads as stopped.
        r.start_time = process_start_time(*pid).value_or(0);
        write_status(name_, r);
    }
    return true;
}

bool service_handle::control(std::uint32_t control, service_status* status, std::error_code& ec) const
{
    // Only interrogate needs the interrogate right. Every other code, including invalid ones, is
    // checked against the stop right before it is validated.
    std::uint32_t right = control == service_control::interrogate ? service_access::interrogate : service_access::stop;
    if (!allowed(right, ec)) return false;
    if (!service_key(name_)) return fail(ec, service_error::service_does_not_exist);
    // The raw record is kept because current_status drops the start time and replaces a dead
    // process's status.
    auto record = read_status(name_);
    service_status now = current_status(name_);
    // The caller gets the current status even when the control then fails.
    if (status) *status = now;
    if (now.state == service_state::stopped || !record) return fail(ec, service_error::service_not_active);
    if (control == service_control::interrogate) return true;
    // For example, shutdown (5) with controls_accepted 0x1 needs 0x4 and fails with
    // service_cannot_accept_ctrl.
    std::uint32_t needed = control == service_control::shutdown ? accept_shutdown : accept_stop;
    if (control != service_control::stop && control != service_control::shutdown)
        return fail(ec, service_error::invalid_parameter);
    if ((now.controls_accepted & needed) == 0) return fail(ec, service_error::service_cannot_accept_ctrl);
    // Only the process that reported this status gets the signal.
    if (!process_matches(*record)) return fail(ec, service_error::service_not_active);
    // Shutdown becomes SIGINT and stop becomes SIGTERM; run_service_dispatcher maps them back to
    // the same controls.
    if (::kill(record->status.pid, control == service_control::shutdown ? SIGINT : SIGTERM) != 0)
        return fail(ec, service_error::service_not_active);
    return true;
}

bool service_handle::remove(std::error_code& ec) const
{
    if (!allowed(service_access::remove, ec)) return false;
    auto key = service_key(name_);
    if (!key) return fail(ec, service_error::service_does_not_exist);
    if (marked_for_delete(*key)) return fail(ec, service_error::service_marked_for_delete);
    // A stopped service is erased at once.
    if (current_status(name_).state == service_state::stopped) {
        erase_service(name_);
        return true;
    }
    // A running service only gets the flag. It is erased when it reports stopped, or when a later
    // root open or create finds it stopped.
    return key->set_dword(delete_flag, 1) || fail(ec, service_error::access_denied);
}

bool service_status_handle::report(const service_status& status) const
{
    // Serialises with the initial record written by start().
    status_lock hold(name_);
    status_record r;
    r.status = status;
    // The pid always comes from the calling process, not from status.pid. A stopped report clears
    // pid and start time.
    r.status.pid = status.state == service_state::stopped ? 0 : ::getpid();
    r.start_time = status.state == service_state::stopped ? 0 : process_start_time(::getpid()).value_or(0);
    if (!write_status(name_, r)) return false;
    if (status.state == service_state::stopped) {
        auto key = service_key(name_);
        // Completes a delete that was deferred while the service ran.
        if (key && marked_for_delete(*key)) erase_service(name_);
    }
    return true;
}

service_status_handle register_service_ctrl_handler(std::string_view name,
                                                    std::function<void(std::uint32_t control)> handler)
{
    std::lock_guard hold(handler_lock);
    // Replaces any handler installed earlier.
    control_handler = std::move(handler);
    return service_status_handle(std::string(name));
}

bool run_service_dispatcher(std::string_view name, const std::function<void(std::string_view name)>& service_main,
                            std::error_code& ec)
{
    ec.clear();
    const char* marker = std::getenv(service_marker);
    // The marker is set by spawn_detached to this service's name. Unsetting it afterwards keeps
    // programs this service starts from inheriting it.
    if (!marker || name != marker) return fail(ec, service_error::failed_service_controller_connect);
    ::unsetenv(service_marker);

    // The controls arrive as signals; every thread of the service keeps them blocked and one
    // control thread takes them from a signalfd.
    sigset_t controls;
    // Blocked before any thread is created, so the control thread and threads made by service_main
    // inherit the mask. The signals then stay pending for the signalfd and do not take their
    // default action.
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &controls, nullptr);
    unique_fd signals(::signalfd(-1, &controls, SFD_CLOEXEC));
    // Written once service_main returns, to wake the control thread out of poll.
    unique_fd done(::eventfd(0, EFD_CLOEXEC));
    if (!signals || !done) return fail(ec, service_error::failed_service_controller_connect);

    // The lambda refers to `signals` and `done` by reference; both outlive it because the thread
    // is joined before the function returns.
    std::thread control_thread([&] {
        pollfd fds[2] = { { signals.get(), POLLIN, 0 }, { done.get(), POLLIN, 0 } };
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The done event is tested first, so the thread ends even when a signal is also
            // pending.
            if (fds[1].revents) return;
            signalfd_siginfo info;
            if (::read(signals.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
            // SIGINT maps to shutdown; every other signal read here, in practice SIGTERM, maps to
            // stop.
            deliver(info.ssi_signo == SIGINT ? service_control::shutdown : service_control::stop);
        }
    });
    // Runs on the calling thread and returns when the service is finished.
    service_main(name);
    std::uint64_t one = 1;
    ::write(done.get(), &one, sizeof one);
    control_thread.join();
    std::lock_guard hold(handler_lock);
    // Drops the handler, and whatever it captured, once no control thread remains to call it.
    control_handler = nullptr;
    return true;
}

} // namespace platform
