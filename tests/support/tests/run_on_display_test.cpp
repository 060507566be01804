#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

// The exit status of a program run on a display, and -1 when its end cannot be told: a test that
// checks for 0 must never pass on a program that failed. No display is needed for these programs.
TEST(RunOnDisplay, AnswersTheProgramsExitStatusOrMinusOne)
{
    struct run_case {
        const char* what;
        std::vector<std::string> argv;
        bool ignore_child_ends;
        int expected;
    };
    const run_case cases[] = {
        { "a program that succeeds", { "/bin/true" }, false, 0 },
        { "a program that fails", { "/bin/false" }, false, 1 },
        { "a program that does not exist", { "/nonexistent/program" }, false, -1 },
        { "a failing program whose end is reaped unseen", { "/bin/false" }, true, -1 },
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.what);
        struct sigaction ignore {}, saved {};
        ignore.sa_handler = SIG_IGN;
        if (c.ignore_child_ends) {
            ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
        }
        const int status = testsupport::run_on_display(":0", c.argv);
        if (c.ignore_child_ends) ::sigaction(SIGCHLD, &saved, nullptr);
        EXPECT_EQ(status, c.expected);
    }
}

} // namespace
