#include "service/ground/service_log.hpp"

#include "service/ground/settings.hpp"


#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::atomic<bool> log_switch{false};
// One writer at a time: the limits' counts and the file's turn to a new one are shared.
std::mutex log_lock;
log_file_limits file_limits;
log_limiter limiter;
bool line_open = false; // the last entry written did not end its line

} // namespace

void set_log_switch(bool on)
{
    log_switch.store(on, std::memory_order_release);
}

void set_log_limits(const log_file_limits& file, const log_limiter::limits& lines)
{
    std::lock_guard hold(log_lock);
    file_limits = file;
    limiter = log_limiter(lines);
}

void log_event(const char* format, ...)
{
    if (!log_switch.load(std::memory_order_acquire))
        return;

    char message[log_entry_size] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32] = {};
    const std::size_t stamp_size = std::strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S ", &local);
    // The whole entry, stamp included, fits log_entry_size (with its NUL).
    const std::string text(message, std::min(std::strlen(message), log_entry_size - 1 - stamp_size));

    std::lock_guard hold(log_lock);
    const auto decision = limiter.admit(log_source_scope::current(), text, log_limiter::clock::now());
    std::vector<std::string> entries;
    for (const auto& s : decision.summaries)
        // A summary starts a line of its own, also after an entry that left its line open.
        entries.push_back((entries.empty() && line_open ? "\r\n" : "") + std::string(stamp, stamp_size) + s);
    if (decision.write)
        entries.push_back(std::string(stamp, stamp_size) + text);
    if (!entries.empty() && append_log_entries(global_settings().log_path(), entries, file_limits))
        line_open = entries.back().empty() || entries.back().back() != '\n';
}

std::string error_text(int error)
{
    char text[256];
    if (const char* desc = ::strerrordesc_np(error))
        std::snprintf(text, sizeof text, "[%d] %s\r\n", error, desc);
    else
        std::snprintf(text, sizeof text, " (unformatted: %d) ", error);
    return text;
}
