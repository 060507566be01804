#include "service/ground/service_log.hpp"

#include "service/ground/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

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

// What log_event_in_signal needs, noted beforehand: a signal handler may neither allocate nor read
// the time zone. Written only while the switch is off.
char signal_log_path[4096];
std::atomic<long> signal_utc_offset{0};

// "MM/DD/YY HH:MM:SS " for a local time in seconds since the epoch, into out (18 characters).
void format_stamp(long long local, char* out) noexcept
{
    long long days = local / 86400;
    long long secs = local % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Civil date from a day count (proleptic Gregorian).
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    const long long fields[] = {month, day, year % 100, secs / 3600, secs / 60 % 60, secs % 60};
    const char seps[] = {'/', '/', ' ', ':', ':', ' '};
    for (int i = 0; i < 6; ++i) {
        out[i * 3] = static_cast<char>('0' + fields[i] / 10 % 10);
        out[i * 3 + 1] = static_cast<char>('0' + fields[i] % 10);
        out[i * 3 + 2] = seps[i];
    }
}

} // namespace

void set_log_switch(bool on)
{
    if (on) {
        log_switch.store(false, std::memory_order_release);
        const std::string path = global_settings().log_path().string();
        const std::size_t n = std::min(path.size(), sizeof signal_log_path - 1);
        std::memcpy(signal_log_path, path.data(), n);
        signal_log_path[n] = '\0';
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        signal_utc_offset.store(local.tm_gmtoff, std::memory_order_relaxed);
    }
    log_switch.store(on, std::memory_order_release);
}

void set_log_limits(const log_file_limits& file, const log_limiter::limits& lines)
{
    std::lock_guard hold(log_lock);
    file_limits = file;
    limiter = log_limiter(lines);
}

void log_event_in_signal(const char* text) noexcept
{
    if (!log_switch.load(std::memory_order_acquire) || signal_log_path[0] == '\0')
        return;
    const int fd = ::open(signal_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0)
        return;
    char entry[512];
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    format_stamp(static_cast<long long>(now.tv_sec) + signal_utc_offset.load(std::memory_order_relaxed), entry);
    std::size_t used = 18;
    for (const char* p = text; *p != '\0' && used < sizeof entry; ++p)
        entry[used++] = *p;
    [[maybe_unused]] auto w = ::write(fd, entry, used);
    ::close(fd);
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
