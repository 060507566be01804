/*
 * Shows a message by spawning xmessage on the X display and waiting for it to exit, and falls back
 * to standard error when there is no display, the program cannot be started, or it exits with
 * anything but 0.
 */
#include "platform/message_box.hpp"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

extern char** environ;

namespace platform {
namespace {

// True once the window was shown and closed. The text travels as an argument: no shell reads it.
bool show_on_display(const std::string& text, const std::string& caption)
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    // posix_spawnp takes non-const char* arguments, so each one lives in a local string; "OK:0"
    // makes the OK button exit with status 0.
    std::string program = "xmessage", title_flag = "-title", center = "-center", buttons = "-buttons", ok = "OK:0";
    std::string body = text;
    char* argv[] = { program.data(), title_flag.data(), const_cast<char*>(caption.c_str()), center.data(),
                     buttons.data(), ok.data(), body.data(), nullptr };
    pid_t pid;
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

void message_box(std::string_view text, std::string_view caption)
{
    const std::string t(text), c(caption);
    if (show_on_display(t, c)) return;
    std::cerr << c << ": " << t << std::endl;
}

} // namespace platform
