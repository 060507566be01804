// Whether an interrupted caller's pending signals end its program, read from its status in /proc.

#include "driver/caller_signals.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Signal numbers start at 1, so signal n is bit n - 1 of a mask, as in the kernel's status masks:
// SIGINT (2) becomes 0x2.
constexpr std::uint64_t bit(int sig) { return std::uint64_t(1) << (sig - 1); }

std::string hex(std::uint64_t v)
{
    // Sixteen hex digits per mask, plus room for the terminating null.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// A status text as the kernel writes it, around the masks.
std::string status_of(const qmfs::signal_masks& m)
{
    // The masks sit among other status lines, so the parser must pick them out by name from text
    // it has to skip.
    return "Name:\tcat\nState:\tS (sleeping)\nTgid:\t42\nThreads:\t1\nSigQ:\t1/63455\nSigPnd:\t" + hex(m.pending) +
           "\nShdPnd:\t" + hex(m.shared_pending) + "\nSigBlk:\t" + hex(m.blocked) + "\nSigIgn:\t" + hex(m.ignored) +
           "\nSigCgt:\t" + hex(m.caught) + "\nCapInh:\t0000000000000000\n";
}

TEST(caller_signals, a_pending_signal_ends_the_program_only_when_nothing_catches_ignores_or_blocks_it)
{
    struct signal_case {
        const char* what;
        qmfs::signal_masks masks;
        bool ends;
    };
    const signal_case cases[] = {
        {"nothing pending", {0, 0, 0, 0, bit(SIGALRM)}, false},
        {"a caught timer tick", {bit(SIGALRM), 0, 0, 0, bit(SIGALRM)}, false},
        {"a caught signal sent to the process", {0, bit(SIGUSR1), 0, 0, bit(SIGUSR1)}, false},
        {"Ctrl+C with the default action", {bit(SIGINT), 0, 0, 0, bit(SIGALRM)}, true},
        {"SIGTERM sent to the process", {0, bit(SIGTERM), 0, 0, 0}, true},
        {"a timer without a handler", {bit(SIGALRM), 0, 0, 0, 0}, true},
        {"a real-time signal without a handler", {0, bit(SIGRTMIN + 3), 0, 0, 0}, true},
        {"an ignored SIGINT", {bit(SIGINT), 0, 0, bit(SIGINT), 0}, false},
        {"a blocked SIGTERM", {0, bit(SIGTERM), bit(SIGTERM), 0, 0}, false},
        {"SIGKILL (a fatal signal's group exit shows it too)", {bit(SIGKILL), 0, 0, 0, 0}, true},
        {"Ctrl+Z stops, never ends", {bit(SIGTSTP), 0, 0, 0, 0}, false},
        {"a window's resize is ignored by default", {0, bit(SIGWINCH) | bit(SIGCHLD), 0, 0, 0}, false},
        {"a caught tick beside a fatal Ctrl+C", {bit(SIGALRM) | bit(SIGINT), 0, 0, 0, bit(SIGALRM)}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is written to text and read back first, so a mask misread shows up as a field
        // mismatch before the verdict is checked.
        const auto parsed = qmfs::parse_signal_masks(status_of(c.masks));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->pending, c.masks.pending);
        EXPECT_EQ(parsed->shared_pending, c.masks.shared_pending);
        EXPECT_EQ(parsed->blocked, c.masks.blocked);
        EXPECT_EQ(parsed->ignored, c.masks.ignored);
        EXPECT_EQ(parsed->caught, c.masks.caught);
        EXPECT_EQ(qmfs::signal_ends_program(*parsed), c.ends);
    }
}

TEST(caller_signals, a_status_without_all_its_masks_is_not_read)
{
    const std::string whole = status_of({bit(SIGINT), 0, 0, 0, 0});
    for (const char* field : {"SigPnd", "ShdPnd", "SigBlk", "SigIgn", "SigCgt"}) {
        SCOPED_TRACE(field);
        std::string cut = whole;
        const auto at = cut.find(field);
        // Erasing from the field's name through its newline removes that whole line and leaves the
        // other four masks in place.
        cut.erase(at, cut.find('\n', at) + 1 - at);
        EXPECT_FALSE(qmfs::parse_signal_masks(cut));
    }
    std::string bad = whole;
    // The offset 8 covers "SigBlk:" and the tab, so the first hex digit of the blocked mask
    // becomes a non-hex character.
    bad.replace(bad.find("SigBlk:\t") + 8, 1, "x");
    EXPECT_FALSE(qmfs::parse_signal_masks(bad));
    EXPECT_FALSE(qmfs::parse_signal_masks(""));
}

// A live thread with nothing pending goes on; a thread that is gone has nobody left to answer.
TEST(caller_signals, the_state_of_a_real_thread)
{
    // The test's own thread has nothing pending, so it is not ending.
    EXPECT_FALSE(qmfs::caller_is_ending(::gettid()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    int status = 0;
    // The child is reaped before the check, so its pid no longer names a live thread.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(qmfs::caller_is_ending(child));
    // Pid 0 has no entry in /proc either, and reads as ending too.
    EXPECT_TRUE(qmfs::caller_is_ending(0));
}

} // namespace
