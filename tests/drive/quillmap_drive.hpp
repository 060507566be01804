// A Quillmap installation of its own for one test: the real service program installed and started
// through the service manager inside a temporary QUILLMAP_ROOT, the real driver it starts, and
// libqmapi connected to it. Drives mount on folders under the root. Everything goes when the object
// is destroyed, also after a failed test: drives unmounted, service stopped and removed, driver
// ended, leftover mounts detached.
#pragma once

#include "api/qmapi.h"
#include "tests/support/mounts.hpp"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <utility>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class dav_server;

// An FTP site as the FTP form of the mount parameters gives it.
struct ftp_site {
    std::string url;
    std::string user;       // empty: an anonymous login
    std::string password;
    bool passive = true;
    std::vector<QMFTPRESTRICTIONS> restrictions;   // the site's own session limits
};

class quillmap_drive_host {
public:
    quillmap_drive_host();
    ~quillmap_drive_host();
    quillmap_drive_host(const quillmap_drive_host&) = delete;
    quillmap_drive_host& operator=(const quillmap_drive_host&) = delete;

    // Whether this machine can run it (root, /dev/fuse); the reason when not.
    static std::string missing_prerequisite();

    const std::filesystem::path& root() const { return root_; }

    // Mounts the server's path as a drive on folder (made when missing) or on a letter; the ApiResult.
    int mount_dav(const std::filesystem::path& folder, const dav_server& server, const std::string& path = "/");
    // The same through any URL (a relay in front of the server).
    int mount_dav(const std::filesystem::path& folder, const std::string& url, const std::string& user,
                  const std::string& password);
    int mount_ftp(const std::filesystem::path& folder, const ftp_site& site);
    int unmount(const std::filesystem::path& folder);

    // The service process as the service manager records it (0 when stopped).
    pid_t service_pid() const;
    bool service_running() const;
    // The driver process the service started (0 when none runs).
    pid_t driver_pid() const;
    // Kills the service process (SIGKILL, as a crash) and waits until the manager sees it gone.
    void kill_service();
    // Where a drive letter's link lies.
    std::filesystem::path letter_link(char letter) const { return root_ / "media/quillmap" / std::string(1, letter); }
    // Stops the service through the service manager and waits until it has stopped.
    void stop_service();
    // Starts the installed service again and connects the library.
    int start_service();
    // Sets these DWORD settings of the service and restarts it (it reads them at start); the
    // ApiResult of the start.
    int restart_with(std::initializer_list<std::pair<const char*, std::uint32_t>> settings);

private:
    std::filesystem::path root_;
};

}  // namespace testsupport
