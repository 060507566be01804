#pragma once
// The service log: one entry per call, "MM/DD/YY HH:MM:SS " and the message, appended to the log
// file in a single write (opened and closed per entry, so it may be renamed or deleted meanwhile).
// No line end is added; callers end their messages with "\r\n". The file is bounded (log_file.hpp)
// and floods of identical entries are held back (log_limiter.hpp).

#include "service/ground/log_file.hpp"
#include "service/ground/log_limiter.hpp"

#include <cstddef>
#include <string>

// The whole entry, date and time included, fits this buffer (with its NUL); longer ones are cut.
inline constexpr std::size_t log_entry_size = 10240;

// Nothing is logged until the switch is on; service start copies LogGeneralEvents into it.
void set_log_switch(bool on);

// The file's bounds and the entries' limits (tests set small ones); the defaults otherwise.
void set_log_limits(const log_file_limits& file, const log_limiter::limits& lines);

// Writes one entry to the log path of the global settings when the switch is on; a log file that
// cannot be opened loses the entry silently.
void log_event(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text of an errno value for log lines: "[%d] %s\r\n" with the system's text, or
// " (unformatted: %d) " for a number without one.
std::string error_text(int error);
