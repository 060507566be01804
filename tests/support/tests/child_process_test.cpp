// The process-group checks the server fixtures rely on to tell their own server from another
// test's and to know a stopped server gone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/unique_fd.hpp"
#include "tests/support/child_process.hpp"

namespace {

// A socket of this process listening on 127.0.0.1 at a port the kernel picks.
struct listener {
    platform::unique_fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;
    listener()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no listener");
        port = ntohs(a.sin_port);
    }
};

TEST(child_process_group, a_listener_counts_only_for_the_group_that_holds_it)
{
    listener mine;
    testsupport::child_process other({"/bin/sleep", "30"}, "/dev/null");
    EXPECT_TRUE(testsupport::group_listens_on(::getpgrp(), mine.port));
    EXPECT_FALSE(testsupport::group_listens_on(other.pid(), mine.port)) << "another group's server";
    const std::uint16_t closed = mine.port;
    mine.fd.reset();
    EXPECT_FALSE(testsupport::group_listens_on(::getpgrp(), closed)) << "nothing listens any more";
}

TEST(child_process_group, is_gone_after_stop_also_members_the_leader_left)
{
    // The leader starts a second member of its group and leaves it behind when it ends.
    testsupport::child_process group({"/bin/sh", "-c", "sleep 30 & exit 0"}, "/dev/null");
    const pid_t pgid = group.pid();
    while (group.running())
        ::usleep(1000);
    EXPECT_EQ(::kill(-pgid, 0), 0) << "the left-behind member";
    group.stop();
    EXPECT_TRUE(testsupport::kill_group_and_wait(pgid, std::chrono::milliseconds(0)));
}

}  // namespace
