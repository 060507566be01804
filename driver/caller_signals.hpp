#pragma once
// Whether the signal that interrupted a program's call will end the program. The kernel's interrupt
// request does not say which signal came; the caller's signal state in /proc does: a pending signal
// that it neither catches, ignores nor blocks, and whose default action ends a program.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qmfs {

// The signal masks of one thread as /proc/<tid>/status shows them (bit n-1 stands for signal n).
struct signal_masks {
    std::uint64_t pending = 0;        // SigPnd: the thread's own
    std::uint64_t shared_pending = 0; // ShdPnd: the process's
    std::uint64_t blocked = 0;        // SigBlk
    std::uint64_t ignored = 0;        // SigIgn
    std::uint64_t caught = 0;         // SigCgt
};

// The masks of a status text; nullopt when one of them is missing or not hex.
std::optional<signal_masks> parse_signal_masks(std::string_view status);

// Whether a pending signal ends the program (SIGKILL always does).
bool signal_ends_program(const signal_masks& m);

// Whether the thread's pending signals end its program, or the thread is gone already: nobody
// waits for its call then.
bool caller_is_ending(pid_t tid);

} // namespace qmfs
