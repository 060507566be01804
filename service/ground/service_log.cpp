#include "service/ground/service_log.hpp"

#include "service/ground/settings.hpp"

#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

std::atomic<bool> log_switch{false};

} // namespace

void set_log_switch(bool on)
{
    log_switch.store(on, std::memory_order_release);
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
