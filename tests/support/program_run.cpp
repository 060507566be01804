/*
 * Runs a call in a forked child, signals it once ready if asked, and polls for its exit; past a
 * limit it kills and reaps it.
 */
#include "tests/support/program_run.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace testsupport {

namespace {

using clock_type = std::chrono::steady_clock;

// The handler does nothing; sa is zeroed, so without SA_RESTART a SIGUSR1 makes the child's
// blocking call fail with EINTR instead of killing it.
void on_usr1(int) {}

// Gives up on the program: what frees it, then SIGKILL, then its end.
std::nullopt_t give_up(pid_t pid, const program_options& options)
{
    if (options.free_it) options.free_it();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

}  // namespace

std::optional<program_end> run_program(const std::function<int()>& call, const program_options& options)
{
    const auto started = clock_type::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct sigaction sa {};
        sa.sa_handler = on_usr1;
        ::sigaction(SIGUSR1, &sa, nullptr);
        ::_exit(call() < 0 ? errno : 0);
    }
    if (pid < 0) return std::nullopt;
    auto from = started;
    if (options.signal != 0) {
        // With ready unset the wait ends at once; ready_limit counts from before the fork.
        for (const auto until = started + options.ready_limit; options.ready && !options.ready();
             std::this_thread::sleep_for(std::chrono::milliseconds(5)))
            if (clock_type::now() > until) return give_up(pid, options);
        from = clock_type::now();
        ::kill(pid, options.signal);
    }
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        // Measured from the signal when one was sent, so the readiness wait does not use up limit.
        if (clock_type::now() - from > options.limit) return give_up(pid, options);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    program_end end;
    end.took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - from);
    if (WIFSIGNALED(status))
        end.signal = WTERMSIG(status);
    else
        end.error = WEXITSTATUS(status);
    return end;
}

}  // namespace testsupport
