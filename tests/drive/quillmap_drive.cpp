/*
 * Test host helpers that drive a real installation through the service manager and the qmapi
 * library. The constructor makes a temporary root, exports it as QUILLMAP_ROOT, installs the
 * service by spawning the service program with "/Install", waits up to 10 s for it to run, and
 * only then connects the library. The destructor undoes this in reverse and ignores errors so each
 * step still runs after a failure. Service state is never cached: `service()` and `status()` open
 * and query the service by name on every call.
 */
#include "tests/drive/quillmap_drive.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/qmapi.h"
#include "platform/registry.hpp"
#include "platform/service_manager.hpp"
#include "protocol/service_settings.hpp"
#include "tests/support/dav_server.hpp"
#include "tests/support/driver_service.hpp"
#include "tests/support/mounts.hpp"

// Passed to posix_spawn so the child inherits QUILLMAP_ROOT set by the constructor.
extern char** environ;

namespace testsupport {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opens "qmsvc" afresh each call; nullopt when the manager or the service cannot be opened, and
// the error code is dropped.
std::optional<platform::service_handle> service()
{
    std::error_code ec;
    auto scm = platform::service_manager::open(platform::scm_access::all, ec);
    return scm ? scm->open_service("qmsvc", platform::service_access::all, ec) : std::nullopt;
}

std::optional<platform::service_status> status()
{
    std::error_code ec;
    auto svc = service();
    return svc ? svc->query_status(ec) : std::nullopt;
}

// Returns the child's exit status, or -1 when the spawn fails or the child did not exit normally,
// such as when a signal killed it.
int run_qmsvc(const char* verb)
{
    std::vector<char*> argv { const_cast<char*>(QM_QMSVC), const_cast<char*>(verb), nullptr };
    pid_t pid;
    if (::posix_spawn(&pid, QM_QMSVC, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

std::string quillmap_drive_host::missing_prerequisite()
{
    if (::geteuid() != 0) return "mounting drives needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    return {};
}

quillmap_drive_host::quillmap_drive_host()
{
    char tmpl[] = "/tmp/qm-drive-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    // mkdtemp creates the folder with mode 0700; 0755 lets processes of other users traverse and
    // read it.
    fs::permissions(root_, fs::perms(0755));
    ::setenv("QUILLMAP_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ / "var/log");
    if (run_qmsvc("/Install") != 0) throw std::runtime_error("qmsvc /Install failed");
    // Each check queries the service twice; a missing status counts as not running.
    if (!eventually([] { return status() && status()->state == platform::service_state::running; }, 10s))
        throw std::runtime_error("the service did not start");
    if (int rc = QuillmapStartup(); rc != ResultOk) throw std::runtime_error("QuillmapStartup: " + std::to_string(rc));
}

quillmap_drive_host::~quillmap_drive_host()
{
    // Drives go while the library is still connected, and the service is stopped before it is
    // removed.
    RemoveAllDrives();
    QuillmapShutdown();
    stop_service();
    std::error_code ec;
    if (auto svc = service()) svc->remove(ec);
    stop_driver_service();
    // rfind at position 0 is a prefix test, so only mounts under this root are detached;
    // MNT_DETACH detaches them even while busy.
    for (const auto& m : mount_points())
        if (m.rfind(root_.string(), 0) == 0) ::umount2(m.c_str(), MNT_DETACH);
    ::unsetenv("QUILLMAP_ROOT");
    fs::remove_all(root_, ec);
}

int quillmap_drive_host::mount_dav(const fs::path& folder, const dav_server& server, const std::string& path)
{
    return mount_dav(folder, server.url(path), server.user(), server.password());
}

int quillmap_drive_host::mount_dav(const fs::path& folder, const std::string& url, const std::string& user,
                                   const std::string& password)
{
    // A letter ("R") is no folder: its link goes under the service's DriveRoot.
    if (folder.is_absolute()) fs::create_directories(folder);
    const std::string point = folder.string();
    // The string fields point into point, url, user and password, which must outlive the
    // MountDrive call; cbSize tells the library which larger form lies behind the base pointer.
    MountDriveParamsEx p {};
    p.cbSize = QM_MDP_SIZE_DAV;
    p.DriveLetter = point.c_str();
    p.URL = url.c_str();
    p.User = user.c_str();
    p.Pass = password.c_str();
    p.Param = u"site";
    p.Version = QM_MDP_VERSION;
    p.Kind = 0;
    return MountDrive(reinterpret_cast<const MountDriveParams*>(&p));
}

int quillmap_drive_host::mount_ftp(const fs::path& folder, const ftp_site& site)
{
    // A letter ("R") is no folder: its link goes under the service's DriveRoot.
    if (folder.is_absolute()) fs::create_directories(folder);
    const std::string point = folder.string();
    MountDriveParamsFtp p {};
    p.cbSize = QM_MDP_SIZE_FTP;
    p.DriveLetter = point.c_str();
    p.URL = site.url.c_str();
    p.User = site.user.c_str();
    p.Pass = site.password.c_str();
    p.Param = u"site";
    p.Version = QM_MDP_VERSION;
    p.Kind = 1;
    p.CodePage = 65001;
    p.IsPassive = site.passive ? 1 : 0;
    p.RestrictionCount = static_cast<std::uint32_t>(site.restrictions.size());
    // An empty list passes a null pointer with a count of 0.
    p.Restrictions = site.restrictions.empty() ? nullptr : site.restrictions.data();
    return MountDrive(reinterpret_cast<const MountDriveParams*>(&p));
}

int quillmap_drive_host::unmount(const fs::path& folder) { return UnmountDrive(folder.c_str()); }

pid_t quillmap_drive_host::service_pid() const
{
    auto st = status();
    // A stopped service reports pid 0 even if the manager still holds an old pid.
    return st && st->state != platform::service_state::stopped ? st->pid : 0;
}

pid_t quillmap_drive_host::driver_pid() const { return driver_service_pid(); }

bool quillmap_drive_host::service_running() const
{
    auto st = status();
    return st && st->state == platform::service_state::running;
}

void quillmap_drive_host::kill_service()
{
    // With no pid the kill is skipped; the wait ends when the manager shows pid 0 or gives no
    // status.
    if (const pid_t pid = service_pid(); pid > 0) ::kill(pid, SIGKILL);
    eventually([this] { return service_pid() == 0; }, 30s);
}

void quillmap_drive_host::stop_service()
{
    std::error_code ec;
    if (auto svc = service()) svc->control(platform::service_control::stop, nullptr, ec);
    // The wait's result is ignored, so after 30 s this returns even if the service has not
    // stopped.
    eventually([] { return !status() || status()->state == platform::service_state::stopped; }, 30s);
}

int quillmap_drive_host::start_service()
{
    // The library is shut down first so that startup connects anew; the result is
    // QuillmapStartup's.
    QuillmapShutdown();
    return QuillmapStartup();
}

int quillmap_drive_host::restart_with(std::initializer_list<std::pair<const char*, std::uint32_t>> settings)
{
    auto key = platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key);
    // The settings are written before the stop so that the restarted service reads them at start.
    if (!key) return ResultFailed;
    for (const auto& [name, value] : settings)
        key->set_dword(name, value);
    stop_service();
    return start_service();
}

}  // namespace testsupport
