#include "service/remote/server_reach.hpp"

#include <algorithm>

#include "protocol/driver_timeout.hpp"
#include "service/ground/service_log.hpp"
#include "service/remote/remote_failure.hpp"
#include "service/remote/thread_cancel.hpp"

namespace {

constexpr int longest_silence_seconds = 10;
constexpr std::string_view silent_text = "the server does not answer";

}  // namespace

server_reach::server_reach(std::string site, check_fn check, renew_fn renew)
    : site_(std::move(site)), check_(std::move(check)), renew_(std::move(renew)) {}

server_reach::~server_reach() {
    {
        std::lock_guard hold(lock_);
        stop_ = true;
        if (check_cancel_) check_cancel_->set();
    }
    wake_.notify_all();
    if (checker_.joinable()) checker_.join();
}

int server_reach::silence_seconds() {
    // Read once: the driver and the request watch also take the deadline when the service starts.
    static const int seconds = [] {
        const auto deadline = std::chrono::duration_cast<std::chrono::seconds>(driver_request_timeout()).count();
        return static_cast<int>(std::clamp<long long>(deadline - 1, 1, longest_silence_seconds));
    }();
    return seconds;
}

bool server_reach::may_ask() const {
    if (answering()) return true;
    remote_failure::record_not_asked(silent_text);
    return false;
}

void server_reach::note_silence(std::string_view reason) {
    // A stopping service cancels every wait: that says nothing of the server.
    if (service_stopping()) return;
    {
        std::lock_guard hold(lock_);
        // It waited the whole bound: it began before the server answered again.
        const auto began = std::chrono::steady_clock::now() - std::chrono::seconds(silence_seconds());
        if (stop_ || began < answered_again_) return;
        if (!answering_.exchange(false, std::memory_order_acq_rel)) return;
        if (!checker_.joinable()) checker_ = std::thread([this] { run_checks(); });
    }
    const std::string why(reason.substr(0, remote_failure::text_limit));
    log_event("Site %s: %s (%s); calls that need it fail at once until it answers again\r\n", site_.c_str(),
              silent_text.data(), why.c_str());
    wake_.notify_all();
}

void server_reach::run_checks() {
    platform::event& cancel = get_thread_cancel_event();
    std::unique_lock hold(lock_);
    check_cancel_ = &cancel;
    if (stop_) cancel.set();
    for (;;) {
        wake_.wait(hold, [this] { return stop_ || !answering(); });
        if (stop_) break;
        // Asked outside the lock: a check waits on the network for up to the silence bound.
        hold.unlock();
        const bool answered = check_();
        hold.lock();
        if (stop_) break;
        if (!answered) {
            wake_.wait_for(hold, check_interval, [this] { return stop_; });
            continue;
        }
        // The connections kept from before the silence may be dead ones: new exchanges take new
        // connections, so the drive serves again without its sessions' time-outs first.
        hold.unlock();
        renew_();
        log_event("Site %s: the server answers again\r\n", site_.c_str());
        hold.lock();
        answered_again_ = std::chrono::steady_clock::now();
        answering_.store(true, std::memory_order_release);
    }
    check_cancel_ = nullptr;
}
