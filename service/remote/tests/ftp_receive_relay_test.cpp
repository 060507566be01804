// The hand-over of a download's bytes from its receiving thread to the sink's thread: every byte in
// order across the ring's wrap, the sink's other calls in order with the bytes and on its own
// thread, a refusal and a cancel that reach the receiver.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "service/remote/ftp_receive_relay.hpp"
#include "service/remote/thread_cancel.hpp"

namespace {

using ftp::receive_relay;

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

// Records what reaches it and on which thread; takes room_left bytes, then `grant` more at each wait.
struct recording_sink : inetwork_layer_read_callback {
    std::thread::id owner = std::this_thread::get_id();
    std::string bytes;
    std::vector<std::string> events;  // "end@N", "room@N", "wait@N": the call and the bytes before it
    std::uint64_t room_left = 0;
    std::uint64_t grant = 0;         // room given again at each wait
    std::uint64_t refuse_after = UINT64_MAX;
    bool wrong_thread = false;
    bool over_room = false;

    void note(const char* what) {
        if (std::this_thread::get_id() != owner) wrong_thread = true;
        events.push_back(std::string(what) + "@" + std::to_string(bytes.size()));
    }
    bool on_data(const char* data, std::size_t length, bool end) override {
        if (std::this_thread::get_id() != owner) wrong_thread = true;
        if (end) {
            note("end");
            return true;
        }
        if (bytes.size() + length > refuse_after) return false;
        // More than the room it gave: the receiver would have held a session the sink never
        // asked to be filled.
        if (length > room_left) {
            over_room = true;
            return false;
        }
        bytes.append(data, length);
        room_left -= std::min<std::uint64_t>(room_left, length);
        return true;
    }
    std::uint64_t room() override {
        note("room");
        return room_left;
    }
    bool wait_for_room() override {
        note("wait");
        room_left = grant;
        return grant > 0;
    }
};

// A receiver in the manner of the layer's piece loop: asks for room, sends that much in uneven
// chunks, and marks the body's end.
std::uint64_t send_in_pieces(inetwork_layer_read_callback& near, const std::string& body,
                             const std::vector<std::size_t>& chunks) {
    std::uint64_t sent = 0;
    std::size_t k = 0;
    while (sent < body.size()) {
        std::uint64_t room = near.room();
        if (room == 0) {
            if (!near.wait_for_room()) return sent;
            continue;
        }
        room = std::min<std::uint64_t>(room, body.size() - sent);
        while (room > 0) {
            const std::size_t n = std::min<std::uint64_t>(chunks[k++ % chunks.size()], room);
            if (!near.on_data(body.data() + sent, n, false)) return sent;
            sent += n;
            room -= n;
        }
    }
    near.on_data(nullptr, 0, true);
    return sent;
}

TEST(ReceiveRelay, BytesAndCallsArriveInOrderOnTheSinksThread) {
    struct layout {
        std::size_t size;
        std::uint64_t room;
        std::vector<std::size_t> chunks;
    };
    // Odd chunks that straddle the ring's end, one larger than the whole ring, rooms that end
    // inside a chunk.
    const std::vector<layout> cases = {
        {3 * receive_relay::ring_bytes + 12345, 700001, {16381, 1, 65537, 9973}},
        {5 * receive_relay::ring_bytes / 2, 2 * receive_relay::ring_bytes + 3, {receive_relay::ring_bytes + 17, 3}},
        {receive_relay::ring_bytes - 1, 4096, {4095, 2}},
    };
    for (const layout& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string body = pattern(c.size);
        recording_sink sink;
        sink.room_left = c.room;
        sink.grant = c.room;
        receive_relay relay(sink);
        std::uint64_t sent = 0;
        ASSERT_TRUE(relay.run([&](inetwork_layer_read_callback& near) { sent = send_in_pieces(near, body, c.chunks); }));
        EXPECT_EQ(sent, body.size());
        EXPECT_FALSE(sink.wrong_thread);
        EXPECT_FALSE(sink.over_room);
        ASSERT_EQ(sink.bytes.size(), body.size());
        EXPECT_TRUE(sink.bytes == body);
        // Each wait came when the room given was used up, and the end after every byte.
        ASSERT_FALSE(sink.events.empty());
        EXPECT_EQ(sink.events.back(), "end@" + std::to_string(body.size()));
        std::uint64_t previous = 0;
        std::size_t waits = 0;
        for (const std::string& e : sink.events) {
            const std::uint64_t at = std::stoull(e.substr(e.find('@') + 1));
            EXPECT_GE(at, previous) << e;
            previous = at;
            if (e.rfind("wait@", 0) == 0) {
                ++waits;
                EXPECT_EQ(at % c.room, 0u) << e;
            }
        }
        EXPECT_EQ(waits, (body.size() - 1) / c.room);
    }
}

TEST(ReceiveRelay, ARefusalOrNoRoomStopsTheReceiver) {
    const std::string body = pattern(3 * receive_relay::ring_bytes);
    {
        recording_sink sink;
        sink.room_left = UINT64_MAX;
        sink.refuse_after = receive_relay::ring_bytes + 5;
        receive_relay relay(sink);
        std::uint64_t sent = 0;
        ASSERT_TRUE(relay.run([&](inetwork_layer_read_callback& near) { sent = send_in_pieces(near, body, {8191}); }));
        EXPECT_LT(sent, body.size());
        EXPECT_LE(sink.bytes.size(), sink.refuse_after);
        EXPECT_TRUE(body.compare(0, sink.bytes.size(), sink.bytes) == 0);
        // After the refusal the sink hears nothing more, not even an end.
        for (const std::string& e : sink.events) EXPECT_EQ(e.rfind("end@", 0), std::string::npos) << e;
    }
    {
        recording_sink sink;
        sink.room_left = 100000;
        sink.grant = 0;  // the sink's wait ends the transfer
        receive_relay relay(sink);
        std::uint64_t sent = 0;
        ASSERT_TRUE(relay.run([&](inetwork_layer_read_callback& near) { sent = send_in_pieces(near, body, {777}); }));
        EXPECT_EQ(sent, 100000u);
        EXPECT_TRUE(sink.bytes == body.substr(0, 100000));
        EXPECT_EQ(sink.events.back(), "wait@100000");
    }
}

TEST(ReceiveRelay, TheCallersCancelReachesTheReceiver) {
    recording_sink sink;
    sink.room_left = UINT64_MAX;
    receive_relay relay(sink);
    platform::event& mine = get_thread_cancel_event();
    bool receiver_cancelled = false;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mine.set();
    });
    ASSERT_TRUE(relay.run([&](inetwork_layer_read_callback& near) {
        near.on_data("abc", 3, false);
        // A receiver blocked in the network watches its own cancel event only; the bound keeps
        // a broken hand-over from hanging the test.
        receiver_cancelled = get_thread_cancel_event().wait(10000);
        EXPECT_FALSE(near.on_data("def", 3, false));
        EXPECT_EQ(near.room(), 0u);
    }));
    canceller.join();
    reset_cancel_event(mine);
    EXPECT_TRUE(receiver_cancelled);
}

// A failure on either side comes out of run on the calling thread, as it did before the relay,
// instead of ending the process from the receiving thread.
TEST(ReceiveRelay, AFailureOnEitherThreadComesOutOfRunOnTheCaller) {
    const std::string body = pattern(3 * receive_relay::ring_bytes);
    {
        recording_sink sink;
        sink.room_left = UINT64_MAX;
        receive_relay relay(sink);
        EXPECT_THROW(relay.run([&](inetwork_layer_read_callback& near) {
            near.on_data(body.data(), 1000, false);
            throw std::runtime_error("receiver");
        }),
                     std::runtime_error);
    }
    {
        struct failing_sink final : recording_sink {
            bool on_data(const char* data, std::size_t length, bool end) override {
                // Fails on its second piece: the receiver can then be at most one ring ahead of
                // the first, which leaves it short of the 3-ring body.
                if (!end && !bytes.empty()) throw std::runtime_error("sink");
                return recording_sink::on_data(data, length, end);
            }
        } sink;
        sink.room_left = UINT64_MAX;
        receive_relay relay(sink);
        std::uint64_t sent = 0;
        EXPECT_THROW(relay.run([&](inetwork_layer_read_callback& near) { sent = send_in_pieces(near, body, {4099}); }),
                     std::runtime_error);
        EXPECT_LT(sent, body.size());
    }
}

}  // namespace
