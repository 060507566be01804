#pragma once
// The FTP listing parser's logging base. Its logging is compiled out: the message functions write
// nothing. It keeps what a caller may set: the log it reports to, a window with the message that
// would carry its lines there, and a debug level from 0 to 4.

#include <cstdint>

namespace ftp {

class CApiLog {
public:
    static constexpr int max_debug_level = 4;

    CApiLog() = default;

    // The log whose settings this one follows (null: none).
    void attach_parent(const CApiLog* parent) { parent_ = parent; }
    const CApiLog* parent() const { return parent_; }
    // The window and its message that would receive the lines (a window handle, opaque here).
    void set_window(void* window, std::uint32_t message)
    {
        window_ = window;
        message_ = message;
    }
    void* window() const { return window_; }
    std::uint32_t window_message() const { return message_; }
    // False, and the level kept, outside 0 to 4.
    bool set_debug_level(int level)
    {
        if (level < 0 || level > max_debug_level) return false;
        debug_level_ = level;
        return true;
    }
    int debug_level() const { return debug_level_; }

    // The message functions: compiled out.
    void log_message(int /*level*/, const char* /*text*/) const {}
    void log_status(int /*status*/) const {}

private:
    int debug_level_ = 0;
    const CApiLog* parent_ = nullptr;
    void* window_ = nullptr;
    std::uint32_t message_ = 0;
};

}  // namespace ftp
