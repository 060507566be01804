#include "service/remote/ftp_receive_relay.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "service/remote/thread_cancel.hpp"

namespace ftp {

receive_relay::receive_relay(inetwork_layer_read_callback& sink) : sink_(sink) {}

bool receive_relay::run(const std::function<void(inetwork_layer_read_callback&)>& receive) {
    ring_ = std::make_unique_for_overwrite<char[]>(ring_bytes);
    platform::event& cancel = get_thread_cancel_event();
    std::thread receiver;
    try {
        receiver = std::thread([this, &receive] {
            {
                std::lock_guard g(lock_);
                receiver_cancel_ = &get_thread_cancel_event();
                if (stopped_) receiver_cancel_->set();
            }
            std::exception_ptr failure;
            try {
                receive(*this);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard g(lock_);
            failure_ = failure;
            receiver_cancel_ = nullptr;
            finished_ = true;
            to_sink_.notify_one();
        });
    } catch (const std::system_error&) {
        return false;
    }
    std::exception_ptr failure;
    try {
        serve(cancel);
    } catch (...) {
        // The sink failed: the receiver is stopped and its bytes dropped until it returns.
        failure = std::current_exception();
        {
            std::lock_guard g(lock_);
            stopped_ = true;
            if (receiver_cancel_) receiver_cancel_->set();
            to_receiver_.notify_one();
        }
        serve(cancel);
    }
    receiver.join();
    // A failure on either thread ends the read where it would have without the relay.
    if (!failure) failure = failure_;
    if (failure) std::rethrow_exception(failure);
    return true;
}

void receive_relay::serve(platform::event& cancel) {
    std::unique_lock g(lock_);
    for (;;) {
        if (!stopped_ && cancel.is_set()) {
            stopped_ = true;
            if (receiver_cancel_) receiver_cancel_->set();
            to_receiver_.notify_one();
        }
        if (head_ != tail_) {
            // One contiguous piece; the receiver writes only past tail_, so it stays put unlocked.
            const std::size_t at = static_cast<std::size_t>(head_ % ring_bytes);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(tail_ - head_, ring_bytes - at));
            const bool drop = stopped_;
            g.unlock();
            const bool taken = drop || sink_.on_data(ring_.get() + at, n, false);
            // The sink's room as it stands now, less the bytes still on their way, keeps the
            // receiver going without asking at the end of each piece.
            const std::uint64_t room = taken && !drop ? sink_.room() : 0;
            g.lock();
            head_ += n;
            if (!taken) stopped_ = true;
            const std::uint64_t pending = tail_ - head_;
            credit_ = room > pending ? room - pending : 0;
            to_receiver_.notify_one();
            continue;
        }
        if (asked_ != call::none) {
            const call c = asked_;
            std::uint64_t answer = 0;
            if (!stopped_) {
                g.unlock();
                switch (c) {
                case call::end: answer = sink_.on_data(nullptr, 0, true) ? 1 : 0; break;
                case call::room: answer = sink_.room(); break;
                case call::wait: answer = sink_.wait_for_room() ? 1 : 0; break;
                case call::none: break;
                }
                g.lock();
            }
            asked_ = call::none;
            answer_ = answer;
            to_receiver_.notify_one();
            continue;
        }
        if (finished_) return;
        to_sink_.wait_for(g, std::chrono::milliseconds(cancel_poll_ms));
    }
}

bool receive_relay::on_data(const char* data, std::size_t length, bool end) {
    if (end) return ask(call::end) != 0;
    std::unique_lock g(lock_);
    while (length > 0) {
        to_receiver_.wait(g, [&] { return stopped_ || tail_ - head_ < ring_bytes; });
        if (stopped_) return false;
        const std::size_t at = static_cast<std::size_t>(tail_ % ring_bytes);
        const std::size_t free = ring_bytes - static_cast<std::size_t>(tail_ - head_);
        const std::size_t n = std::min({length, free, ring_bytes - at});
        // The calling thread reads only up to tail_: this part of the ring is the receiver's.
        g.unlock();
        std::memcpy(ring_.get() + at, data, n);
        g.lock();
        tail_ += n;
        credit_ -= std::min<std::uint64_t>(credit_, n);
        data += n;
        length -= n;
        to_sink_.notify_one();
    }
    return true;
}

std::uint64_t receive_relay::room() {
    {
        std::lock_guard g(lock_);
        if (stopped_) return 0;
        if (credit_ > 0) return credit_;
    }
    // Asked once the bytes before are in the sink, so its answer is what it takes from here.
    const std::uint64_t room = ask(call::room);
    std::lock_guard g(lock_);
    credit_ = room;
    return room;
}

bool receive_relay::wait_for_room() { return ask(call::wait) != 0; }

std::uint64_t receive_relay::ask(call c) {
    std::unique_lock g(lock_);
    if (stopped_) return 0;
    asked_ = c;
    to_sink_.notify_one();
    to_receiver_.wait(g, [&] { return asked_ == call::none; });
    return answer_;
}

}  // namespace ftp
