// A server that stops answering in the middle of a transfer: setting the reading thread's cancel
// event ends the read within a second, with the bytes that came and the cancel question asked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fake_ftp_server.hpp"
#include "ftp_test_callbacks.hpp"
#include "service/remote/ftp_network_layer.hpp"
#include "service/remote/thread_cancel.hpp"

namespace {

using namespace std::chrono_literals;

// Counts the bytes it took, for a look from another thread while the read runs.
struct watched_sink final : inetwork_layer_read_callback {
    std::atomic<std::size_t> bytes{0};
    bool on_data(const char*, std::size_t length, bool) override {
        bytes += length;
        return true;
    }
};

TEST(FtpStall, CancelEventEndsAStalledRead) {
    fake_ftp_server server(100);
    ftp::ftp_network_layer layer(fake_site(server.port()), ftp_limits{});
    counting_errors errors;
    layer.set_error_callback(&errors);
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "read_to_callback" : "read_to_buffer");
        server.stalled().reset();
        errors.errors = errors.cancels = 0;
        std::promise<platform::event*> cancel;
        watched_sink sink;
        auto read = std::async(std::launch::async, [&] {
            cancel.set_value(&get_thread_cancel_event());
            if (streamed) return layer.read_to_callback("/big", 0, 1000000, nullptr, &sink);
            std::string buffer(1000000, '\0');
            return layer.read_to_buffer("/big", 0, buffer.size(), buffer.data());
        });
        platform::event* ev = cancel.get_future().get();
        ASSERT_TRUE(server.stalled().wait(5000));
        std::this_thread::sleep_for(200ms);  // the first bytes reach the client
        ASSERT_EQ(read.wait_for(0ms), std::future_status::timeout) << "the read waits for more";
        // Bytes that came are not held back while the stream waits for more.
        if (streamed) {
            EXPECT_EQ(sink.bytes.load(), 100u);
        }
        const auto set_at = std::chrono::steady_clock::now();
        ev->set();
        ASSERT_EQ(read.wait_for(1s), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - set_at, 1s);
        EXPECT_EQ(read.get(), 100u);
        EXPECT_EQ(errors.cancels, 1);
        EXPECT_EQ(errors.errors, 0);
    }
}

// A read elsewhere ends the paused download by resetting its data connection and waits for the
// server's answer; a server that never answers holds the read no longer than the cancel.
TEST(FtpStall, ASilentServerAfterAResetHoldsTheReadOnlyUntilTheCancel) {
    fake_ftp_server server(100);
    ftp::ftp_network_layer layer(fake_site(server.port()), ftp_limits{});
    counting_errors errors;
    layer.set_error_callback(&errors);
    std::string first(50, '\0');
    ASSERT_EQ(layer.read_to_buffer("/big", 0, 50, first.data()), 50u);
    EXPECT_EQ(first, std::string(50, 'x'));
    std::promise<platform::event*> cancel;
    auto read = std::async(std::launch::async, [&] {
        cancel.set_value(&get_thread_cancel_event());
        std::string buffer(10, '\0');
        return layer.read_to_buffer("/big", 1000, buffer.size(), buffer.data());
    });
    platform::event* ev = cancel.get_future().get();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(read.wait_for(0ms), std::future_status::timeout) << "the read waits for the server's answer";
    const auto set_at = std::chrono::steady_clock::now();
    ev->set();
    ASSERT_EQ(read.wait_for(1s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - set_at, 1s);
    EXPECT_EQ(read.get(), 0u);
}

}  // namespace
