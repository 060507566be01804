#include "service/ground/service_log.hpp"

#include "service/ground/settings.hpp"

#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

std::atomic<bool> log_switch{false};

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
    platform::unique_fd fd(::open(global_settings().log_path().c_str(),
                                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    if (!fd)
        return;

    char entry[log_entry_size] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::size_t used = std::strftime(entry, sizeof entry, "%m/%d/%y %H:%M:%S ", &local);

    va_list args;
    va_start(args, format);
    std::vsnprintf(entry + used, sizeof entry - used, format, args);
    va_end(args);
    used = std::strlen(entry); // up to the first NUL; vsnprintf cut it to the buffer
    // O_APPEND makes the one write land whole at the end, between other writers' entries.
    [[maybe_unused]] auto w = ::write(fd.get(), entry, used);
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
