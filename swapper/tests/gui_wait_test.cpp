/*
 * Tests wait_for_gui_exit against a fake GUI program that holds the pipe in a temporary root for a
 * set time. The fixture's hold_pipe waits for the program's ready file, so the pipe exists before
 * any wait starts. Three cases are covered: with no pipe the wait returns nullopt at once, a pipe
 * held 400 ms yields the GUI's uid and environment, and a pipe held past the time-out throws
 * swap_error.
 */
#include "swapper/gui_wait.hpp"
#include "swapper/messages.hpp"
#include "swapper/tests/swap_fixture.hpp"

#include "platform/paths.hpp"

#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace swapper {
namespace {

using namespace swapper::test;
using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;

class SwapperGuiWait : public ::testing::Test {
protected:
    temp_root root;
    fs::path pipe = gui_pipe_path(root.path());

    pid_t hold_pipe(int ms)
    {
        const fs::path ready = root.path() / "ready";
        // A ready file left by an earlier hold in the same root would end the wait before the new
        // program has its pipe.
        fs::remove(ready);
        pid_t pid = start_program(QM_FAKE_GUI, { "hold", pipe.string(), std::to_string(ms), ready.string() });
        // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
        // that return void.
        EXPECT_TRUE(wait_for_file(ready));
        return pid;
    }
};

TEST_F(SwapperGuiWait, NoPipeMeansTheGuiIsGone)
{
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_gui_exit(pipe, milliseconds(5000)), std::nullopt);
    // A missing pipe must be noticed without sitting out the 5000 ms limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1000));
}

TEST_F(SwapperGuiWait, ReturnsWhenTheGuiEnds)
{
    ::setenv("DISPLAY", ":77", 1);
    ::setenv("QM_NOT_SESSION", "x", 1);
    // These variables are set only while the GUI starts, so they reach its environment and not the
    // test's. The session must then carry DISPLAY and leave QM_NOT_SESSION out.
    pid_t gui = hold_pipe(400);
    ::unsetenv("DISPLAY");
    ::unsetenv("QM_NOT_SESSION");
    auto session = wait_for_gui_exit(pipe, milliseconds(5000));
    EXPECT_EQ(wait_program(gui), 0);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->uid, ::getuid());
    EXPECT_THAT(session->environment, Contains("DISPLAY=:77"));
    EXPECT_THAT(session->environment, Not(Contains(StartsWith("QM_NOT_SESSION")))) << "only the session's variables";
    EXPECT_TRUE(fs::exists(pipe)) << "the dead GUI's socket file stays and is not taken for a live one";
}

TEST_F(SwapperGuiWait, AGuiThatStaysTimesOut)
{
    pid_t gui = hold_pipe(3000);
    try {
        // A 300 ms limit against a 3000 ms hold.
        wait_for_gui_exit(pipe, milliseconds(300));
        ADD_FAILURE() << "no time-out";
    } catch (const swap_error& e) {
        EXPECT_STREQ(e.what(), "Timed out waiting for Quillmap to exit");
    }
    ::kill(gui, SIGKILL);
    wait_program(gui);
}

} // namespace
} // namespace swapper
