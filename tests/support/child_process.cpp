#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

namespace {

// The /proc folders of the live (not yet zombie) processes of group pgid, from /proc/PID/stat:
// "PID (COMM) STATE PPID PGRP ...", COMM may hold spaces and parentheses.
std::vector<std::filesystem::path> group_members(pid_t pgid) {
    std::vector<std::filesystem::path> members;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;  // gone meanwhile
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == pgid && state != 'Z' && state != 'X') members.push_back(e.path());
    }
    return members;
}

bool group_alive(pid_t pgid) { return !group_members(pgid).empty(); }

// Inodes of the sockets listening on 127.0.0.1:port, from /proc/net/tcp: "sl local rem st ...
// inode" with the local address as "0100007F:PORT" in hex.
std::vector<std::string> loopback_listeners(std::uint16_t port) {
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::vector<std::string> inodes;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, addr, rem, st, queues, timer, retr, uid, timeout, inode;
        if (f >> sl >> addr >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode && addr == local &&
            st == "0A")
            inodes.push_back(inode);
    }
    return inodes;
}

}  // namespace

bool group_listens_on(pid_t pgid, std::uint16_t port) {
    const std::vector<std::string> inodes = loopback_listeners(port);
    if (inodes.empty()) return false;
    for (const auto& proc : group_members(pgid)) {
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator(proc / "fd", ec)) {
            const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
            for (const auto& inode : inodes)
                if (target == "socket:[" + inode + "]") return true;
        }
    }
    return false;
}

bool kill_group_and_wait(pid_t pgid, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (::kill(-pgid, SIGKILL) != 0 && errno == ESRCH) return true;
        if (!group_alive(pgid)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

child_process::child_process(const std::vector<std::string>& argv, const std::string& output_file) {
    if (argv.empty()) throw std::invalid_argument("child_process: empty argv");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to exec.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in >= 0) ::dup2(in, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // also from the parent, so the group exists before stop() can run
}

child_process::~child_process() { stop(); }

child_process::child_process(child_process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), reaped_(std::exchange(o.reaped_, false)) {}

child_process& child_process::operator=(child_process&& o) noexcept {
    if (this != &o) {
        stop();
        pid_ = std::exchange(o.pid_, -1);
        reaped_ = std::exchange(o.reaped_, false);
    }
    return *this;
}

bool child_process::running() {
    if (pid_ < 0 || reaped_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) reaped_ = true;
    return !reaped_;
}

void child_process::stop(std::chrono::milliseconds grace) {
    if (pid_ < 0) return;
    // The group may hold workers that outlive the leader (server children), so signal it even
    // when the leader has already gone.
    ::kill(-pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + grace;
    while (running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(-pid_, SIGKILL);
    if (!reaped_) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // Workers of the group that outlived the leader still hold its sockets until they are gone.
    kill_group_and_wait(pid_);
    pid_ = -1;
    reaped_ = false;
}

}  // namespace testsupport
