// A program that a test starts and that must not outlive it: started in its own process group,
// killed with its whole group when the object goes (SIGTERM, then SIGKILL after a grace time), and
// sent SIGKILL by the kernel if the test process dies first.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>
#include <sys/types.h>

namespace testsupport {

class child_process {
public:
    child_process() = default;
    // argv[0] is the program's path; stdout and stderr go to output_file (appended).
    child_process(const std::vector<std::string>& argv, const std::string& output_file);
    ~child_process();
    child_process(child_process&& o) noexcept;
    child_process& operator=(child_process&& o) noexcept;
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    pid_t pid() const { return pid_; }
    // True while the process has not exited.
    bool running();
    // Stops the group: SIGTERM, wait up to grace, then SIGKILL. Safe to call twice.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Sends SIGKILL to process group pgid and waits (up to timeout) until none of its processes is
// left alive. Processes that are not our children are reaped by someone else: a zombie counts as
// gone, its descriptors (a listening socket, say) are closed by then. False on time-out.
bool kill_group_and_wait(pid_t pgid, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// Whether a process of group pgid holds the socket listening on 127.0.0.1:port. A server that
// lost the race for a free port to another test's server sees that one answer on "its" port.
bool group_listens_on(pid_t pgid, std::uint16_t port);

}  // namespace testsupport
