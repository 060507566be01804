#include "gui/updater/swapper_launch.hpp"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace updater {
namespace {

// pkexec's own exit codes: the user dismissed the request, or no permission could be had.
constexpr int pkexec_dismissed = 126;
constexpr int pkexec_not_authorized = 127;
constexpr int poll_slice_ms = 100;
// How long a pkexec told to go is waited for, so that it does not stay behind as a zombie. One that
// already runs the swapper as root cannot be told, and is left to end on its own.
constexpr auto reap_limit = std::chrono::seconds(2);

int spawn(const std::string& program, std::vector<std::string> args, bool search_path, pid_t& pid)
{
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID); // outlives this program's session
    const int rc = search_path ? ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ)
                               : ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    return rc;
}

bool pipe_has_caller(const platform::message_pipe_server& pipe, int timeout_ms)
{
    pollfd p { pipe.fd(), POLLIN, 0 };
    return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN);
}

// Collects the child once it has ended, waiting no longer than `limit`.
void reap_within(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

std::string_view LaunchFailureText(swapper_launch result)
{
    switch (result) {
    case swapper_launch::no_pkexec:
        return "installing needs the administrator's permission, and pkexec is not installed";
    case swapper_launch::refused:
        return "the administrator's permission was not given";
    case swapper_launch::ended:
        return "qmswapper ended before it took over";
    case swapper_launch::no_answer:
        return "the request for the administrator's permission was not answered";
    case swapper_launch::cancelled:
        return "the program ended";
    case swapper_launch::failed:
        return "the program could not be started";
    case swapper_launch::started:
        break;
    }
    return {};
}

swapper_launch StartSwapper(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const platform::message_pipe_server& pipe, const platform::event& cancel,
                            const launch_options& options)
{
    pid_t pid = -1;
    if (options.as_root.value_or(::geteuid() == 0))
        return spawn(program.string(), args, false, pid) == 0 ? swapper_launch::started : swapper_launch::failed;

    std::vector<std::string> pkexec_args { program.string() };
    pkexec_args.insert(pkexec_args.end(), args.begin(), args.end());
    const int rc = spawn("pkexec", pkexec_args, true, pid);
    if (rc == ENOENT) return swapper_launch::no_pkexec;
    if (rc != 0) return swapper_launch::failed;

    // The answer comes as the swapper's connection (it runs as root), or as pkexec's end.
    const auto deadline = std::chrono::steady_clock::now() + options.answer_limit;
    for (;;) {
        if (pipe_has_caller(pipe, poll_slice_ms)) return swapper_launch::started;
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (pipe_has_caller(pipe, 0)) return swapper_launch::started;
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return code == pkexec_dismissed || code == pkexec_not_authorized ? swapper_launch::refused
                                                                             : swapper_launch::ended;
        }
        const bool cancelled = cancel.is_set();
        if (cancelled || std::chrono::steady_clock::now() >= deadline) {
            // The request goes; a swapper that starts after all finds no update folder to take.
            ::kill(pid, SIGTERM);
            reap_within(pid, reap_limit);
            return cancelled ? swapper_launch::cancelled : swapper_launch::no_answer;
        }
    }
}

} // namespace updater
