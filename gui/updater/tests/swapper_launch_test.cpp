// Starting the swapper: directly as root, and through a stand-in pkexec on PATH (a script that
// answers as each case says) for a desktop user.

#include "gui/updater/swapper_launch.hpp"
#include "update/tests/update_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

namespace updater {
namespace {

namespace fs = std::filesystem;
using update::test::read_file;
using update::test::write_file;

class SwapperLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        bin_ = root_.path() / "bin";
        fs::create_directories(bin_);
        std::error_code ec;
        pipe_ = platform::message_pipe_server::listen(root_.path() / "qmswapper.pipe", ec);
        ASSERT_TRUE(pipe_.valid()) << ec.message();
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", bin_.c_str(), 1); // only the stand-ins
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    // A stand-in pkexec that records its arguments, then runs `body`.
    void pkexec(const std::string& body)
    {
        write_file(bin_ / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (root_.path() / "pkexec.args").string()
                                        + "\n" + body + "\n",
                   0755);
    }
    swapper_launch start(std::chrono::milliseconds limit = std::chrono::seconds(10), bool as_root = false)
    {
        launch_options options;
        options.answer_limit = limit;
        options.as_root = as_root;
        return StartSwapper(program_, { "_swap_", "/tmp/qmudp1_x", "/opt/q", "0" }, pipe_, cancel_, options);
    }

    update::test::temp_root root_;
    fs::path bin_;
    fs::path program_ = "/opt/q/qmswapper";
    platform::message_pipe_server pipe_;
    platform::event cancel_ { true, false };
    std::string saved_path_;
};

TEST_F(SwapperLaunch, PkexecRunsTheSwapperWhichConnectsToThePipe)
{
    // The "swapper" connects to the pipe and stays, as the real one waits for this program to end.
    pkexec("exec /usr/bin/python3 -c 'import socket, time; s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET); "
           "s.connect(\"" + (root_.path() / "qmswapper.pipe").string() + "\"); time.sleep(3)'");
    EXPECT_EQ(start(), swapper_launch::started);
    EXPECT_EQ(read_file(root_.path() / "pkexec.args"), "/opt/q/qmswapper\n_swap_\n/tmp/qmudp1_x\n/opt/q\n0\n");
}

TEST_F(SwapperLaunch, EveryOtherEndOfPkexecIsAFailureOfItsOwn)
{
    struct launch_case {
        const char* body;
        swapper_launch result;
    };
    const launch_case cases[] = {
        { "exit 126", swapper_launch::refused }, // the user dismissed the request
        { "exit 127", swapper_launch::refused }, // no permission could be had
        { "exit 1", swapper_launch::ended },     // the swapper ran and refused the update
        { "exit 0", swapper_launch::ended },
        { "kill -9 $$", swapper_launch::ended },
    };
    for (const auto& c : cases) {
        pkexec(c.body);
        EXPECT_EQ(start(), c.result) << c.body;
    }
    fs::remove(bin_ / "pkexec");
    EXPECT_EQ(start(), swapper_launch::no_pkexec);
    EXPECT_FALSE(LaunchFailureText(swapper_launch::no_pkexec).empty());
}

TEST_F(SwapperLaunch, AnUnansweredRequestEndsAtItsLimitOrWhenTheProgramEnds)
{
    pkexec("echo $$ > " + (root_.path() / "pid").string() + "\nexec /bin/sleep 30");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(start(std::chrono::milliseconds(400)), swapper_launch::no_answer);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    // The request was taken back: its process is gone, and collected (no zombie is left behind).
    const pid_t pid = std::atoi(read_file(root_.path() / "pid").c_str());
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0) << "pkexec still runs or was left a zombie";

    cancel_.set();
    EXPECT_EQ(start(), swapper_launch::cancelled);
}

TEST_F(SwapperLaunch, RootStartsTheSwapperItselfWithoutPkexec)
{
    pkexec("exit 0");
    program_ = root_.path() / "qmswapper";
    write_file(program_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (root_.path() / "swapper.args").string() + "\n", 0755);
    EXPECT_EQ(start(std::chrono::seconds(10), true), swapper_launch::started);
    ASSERT_TRUE(update::test::wait_for_file(root_.path() / "swapper.args"));
    EXPECT_EQ(read_file(root_.path() / "swapper.args"), "_swap_\n/tmp/qmudp1_x\n/opt/q\n0\n");
    EXPECT_FALSE(fs::exists(root_.path() / "pkexec.args"));

    program_ = root_.path() / "missing";
    EXPECT_EQ(start(std::chrono::seconds(10), true), swapper_launch::failed);
}

} // namespace
} // namespace updater
