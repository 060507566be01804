// Service stop against a stalled server: a stalled read and a thread waiting for a session both
// end within a second of cancel_all_thread_events.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fake_ftp_server.hpp"
#include "ftp_test_callbacks.hpp"
#include "service/remote/ftp_network_layer.hpp"
#include "service/remote/thread_cancel.hpp"

namespace {

using namespace std::chrono_literals;

TEST(FtpStop, StopEndsStalledReadsAndSessionWaits) {
    fake_ftp_server server(100);
    ftp_limits one;
    // With a single session allowed, the second read can only wait for the one the stalled read
    // holds.
    one[ftp_limits::MaxSessions] = 1;
    ftp::ftp_network_layer layer(fake_site(server.port()), one);
    auto read = [&] {
        std::string buffer(1000000, '\0');
        return layer.read_to_buffer("/big", 0, buffer.size(), buffer.data());
    };
    auto stalled = std::async(std::launch::async, read);
    ASSERT_TRUE(server.stalled().wait(5000));
    auto waiting = std::async(std::launch::async, read);
    // Polls for up to about a second until the second read is registered as a waiter.
    for (int i = 0; i < 500 && layer.sessions().get_counts().waiters == 0; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(layer.sessions().get_counts().waiters, 1u) << "the second read waits for the only session";
    const auto stop_at = std::chrono::steady_clock::now();
    // One call must end both the stalled transfer and the wait for a session.
    cancel_all_thread_events();
    ASSERT_EQ(stalled.wait_for(1s), std::future_status::ready);
    ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 1s);
    // The stalled read keeps the 100 bytes that arrived before the server went quiet; the waiting
    // read never got a session and returns 0.
    EXPECT_EQ(stalled.get(), 100u);
    EXPECT_EQ(waiting.get(), 0u);
}

}  // namespace
