/*
 * Starts an Xvfb server as a child process in its own temp folder and learns its display from the
 * number the server prints, and runs programs on a display with DISPLAY set. The constructor polls
 * the server's output file every 20 ms for up to 10 seconds and throws if no number appears or the
 * server exits. run_on_display spawns the program, polls it every 10 ms, and kills it after 10
 * seconds. It returns the exit status, or -1 whenever the exit cannot be told as a normal one.
 */
#include "tests/support/xvfb.hpp"

#include <chrono>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testsupport {

using namespace std::chrono_literals;

xvfb::xvfb()
{
    const std::string output = (folder_.path / "xvfb.out").string();
    // -displayfd 1 makes Xvfb pick a free display and write its number to descriptor 1, which the
    // loop below reads from the output file.
    server_ = child_process({ "/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24" },
                            output);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end && server_.running()) {
        // The display's number is a whole line of its own; the server's complaints about
        // displays other servers hold share the file.
        std::ifstream in(output);
        // The !in.eof() check skips a last line with no newline yet, so a number still being
        // written, such as the "1" of "12", is not taken.
        for (std::string line; std::getline(in, line) && !in.eof();)
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                display_ = ":" + line;
                return;
            }
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("Xvfb did not start");
}

int run_on_display(const std::string& display, const std::vector<std::string>& argv)
{
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("DISPLAY=", 0) != 0) environment.emplace_back(*e);
    environment.push_back("DISPLAY=" + display);
    std::vector<char*> env_pointers, arg_pointers;
    for (auto& e : environment)
        env_pointers.push_back(e.data());
    env_pointers.push_back(nullptr);
    // The arguments are copied so posix_spawn can be given the non-const char pointers it takes.
    std::vector<std::string> args = argv;
    for (auto& a : args)
        arg_pointers.push_back(a.data());
    arg_pointers.push_back(nullptr);
    pid_t pid = 0;
    // A spawn that posix_spawn reports as failed, such as a missing program, answers -1.
    if (::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, arg_pointers.data(), env_pointers.data()) != 0)
        return -1;
    const auto end = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0) {
        // After 10 seconds the program is killed and reaped, so no zombie is left, and it counts
        // as -1.
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    // An end that could not be collected (SIGCHLD ignored) says nothing of how the program did.
    if (ended != pid) return -1;
    // A program ended by a signal also answers -1, never a status that could pass as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
