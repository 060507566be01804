// One call on a file system made by a program of its own (a forked child), as a user's program
// would make it, and how that program ended: for tests of calls that may hang, be interrupted by a
// signal or be killed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace testsupport {

struct program_end {
    int signal = 0; // killed by this signal
    int error = 0;  // else the errno its call left (0: the call worked)
    std::chrono::milliseconds took{}; // from the signal, or from the start without one
};

struct program_options {
    int signal = 0;                         // sent once ready() holds; 0: none
    std::function<bool()> ready;            // unset: at once
    std::chrono::milliseconds ready_limit{10000};
    std::chrono::milliseconds limit{60000}; // from the signal, or from the start without one
    std::function<void()> free_it;          // run when the program outlives a limit, before SIGKILL
};

// Runs call (a negative result means failure, with errno) in a child process whose SIGUSR1 has a
// handler that does not restart calls. Nullopt when the program outlived a limit; it is reaped then.
std::optional<program_end> run_program(const std::function<int()>& call, const program_options& options = {});

}  // namespace testsupport
