// Runs a download's receiving on a thread of its own and hands the bytes to the sink on the calling
// thread through a small ring, so taking bytes off the network and storing them run side by side
// instead of taking turns on one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/event.hpp"
#include "service/remote/network_layer_callbacks.hpp"

namespace ftp {

class receive_relay final : public inetwork_layer_read_callback {
public:
    static constexpr std::size_t ring_bytes = 1u << 20;
    // How long the calling thread sleeps at most between looks at its cancel event.
    static constexpr int cancel_poll_ms = 20;

    explicit receive_relay(inetwork_layer_read_callback& sink);
    receive_relay(const receive_relay&) = delete;
    receive_relay& operator=(const receive_relay&) = delete;

    // Runs receive(*this) on a new thread and feeds the sink from here until it returns. Its
    // cancel event is set when the calling thread's is. False when no thread could be started
    // (nothing ran). What receive or the sink throws comes out of run on the calling thread.
    bool run(const std::function<void(inetwork_layer_read_callback&)>& receive);

    // The receiving thread's face of the sink. Bytes wait in the ring; the other calls reach the
    // sink on the calling thread once it took every byte before them.
    bool on_data(const char* data, std::size_t length, bool end) override;
    std::uint64_t room() override;
    bool wait_for_room() override;

private:
    enum class call { none, end, room, wait };
    // Asks the calling thread to make one sink call in order with the bytes; its answer.
    std::uint64_t ask(call c);
    // The calling thread: hands over the ring's bytes and answers the calls until receiving ended.
    void serve(platform::event& cancel);

    inetwork_layer_read_callback& sink_;
    std::unique_ptr<char[]> ring_;
    std::mutex lock_;
    std::condition_variable to_sink_;      // bytes, a call or the end for the calling thread
    std::condition_variable to_receiver_;  // room in the ring, an answer or a stop
    std::uint64_t head_ = 0;               // ring positions: taken up to head_, written up to tail_
    std::uint64_t tail_ = 0;
    std::uint64_t credit_ = 0;             // bytes the sink takes without waiting beyond those sent
    call asked_ = call::none;
    std::uint64_t answer_ = 0;
    bool stopped_ = false;                 // the sink refused data, or the calling thread was cancelled
    bool finished_ = false;                // receive returned
    std::exception_ptr failure_;           // what receive threw
    platform::event* receiver_cancel_ = nullptr;
};

}  // namespace ftp
