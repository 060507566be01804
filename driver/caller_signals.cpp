/*
 * Reads a thread's /proc status, takes its five signal masks from the text and judges from them
 * whether a pending signal will end the program. A signal counts when it is pending for the thread
 * or for the process, is neither blocked, ignored nor caught, and has a default action outside
 * not_fatal. SIGKILL counts whatever the masks say, and a thread whose status cannot be opened
 * counts as ending.
 */
#include "driver/caller_signals.hpp"

#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

namespace qmfs {

namespace {

// Signal n is bit n-1, as in the status masks: bit(SIGINT), with SIGINT being 2, is 1 << 1.
constexpr std::uint64_t bit(int sig) { return std::uint64_t(1) << (sig - 1); }

// Signals whose default action stops, continues or does nothing; every other one (the real-time
// signals too) ends the program.
constexpr std::uint64_t not_fatal = bit(SIGCHLD) | bit(SIGCONT) | bit(SIGSTOP) | bit(SIGTSTP) | bit(SIGTTIN) |
                                    bit(SIGTTOU) | bit(SIGURG) | bit(SIGWINCH);

// A status file is about 1.5 KiB; the masks stand in its first half.
constexpr std::size_t max_status_bytes = 8192;

// Scans the lines in order; the last line needs no newline, since the end is clamped to the size.
// Only a line with exactly field followed by a colon matches, so "SigPndX" does not. Spaces and
// tabs are skipped and the rest is read as hex. The first matching line decides: no digits or
// trailing text gives nullopt, and "SigBlk:\t0000000000010000" gives 0x10000.
std::optional<std::uint64_t> mask_of(std::string_view status, std::string_view field)
{
    for (std::size_t at = 0; at < status.size();) {
        const std::size_t end = std::min(status.find('\n', at), status.size());
        std::string_view line = status.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':')
            continue;
        line.remove_prefix(field.size() + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        std::uint64_t value = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value, 16);
        if (ec != std::errc() || ptr == line.data() || ptr != line.data() + line.size())
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

} // namespace

std::optional<signal_masks> parse_signal_masks(std::string_view status)
{
    const auto pending = mask_of(status, "SigPnd");
    const auto shared = mask_of(status, "ShdPnd");
    const auto blocked = mask_of(status, "SigBlk");
    const auto ignored = mask_of(status, "SigIgn");
    const auto caught = mask_of(status, "SigCgt");
    if (!pending || !shared || !blocked || !ignored || !caught)
        return std::nullopt;
    return signal_masks{*pending, *shared, *blocked, *ignored, *caught};
}

bool signal_ends_program(const signal_masks& m)
{
    const std::uint64_t pending = m.pending | m.shared_pending;
    if (pending & bit(SIGKILL))
        return true;
    // Example: SIGINT is pending (bit 1) and caught by a handler, so the result is 0, and a caught
    // Ctrl+C ends nothing.
    return (pending & ~m.blocked & ~m.ignored & ~m.caught & ~not_fatal) != 0;
}

bool caller_is_ending(pid_t tid)
{
    if (tid <= 0)
        return true;
    const std::string path = "/proc/" + std::to_string(tid) + "/status";
    const platform::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return true;
    std::string text(max_status_bytes, '\0');
    std::size_t got = 0;
    // Reads until end of file, an error, or max_status_bytes read; a read cut short by EINTR is
    // retried.
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    const auto masks = parse_signal_masks(text);
    // A status without its masks is no reason to end the call: it waits on as for a caught signal.
    return masks && signal_ends_program(*masks);
}

} // namespace qmfs
