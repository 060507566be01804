#include "service/core/reader_baton.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

reader_baton::reader_baton() : overdue_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK))
{
    if (!overdue_) throw std::system_error(errno, std::generic_category(), "reader_baton");
}

bool reader_baton::take_or_park(seat& s)
{
    std::lock_guard hold(lock_);
    if (free_) {
        free_ = false;
        s.holds = true;
        return true;
    }
    parked_.push_back(&s);
    return false;
}

bool reader_baton::leave(seat& s)
{
    std::lock_guard hold(lock_);
    if (s.holds) {
        // Handed over after the wake-up that came first: the signal is spent here.
        s.handed_over.reset();
        return true;
    }
    std::erase(parked_, &s);
    return false;
}

void reader_baton::pass(seat& s)
{
    std::lock_guard hold(lock_);
    s.holds = false;
    if (serving_ == &s) serving_ = nullptr;
    if (parked_.empty()) {
        free_ = true;
        return;
    }
    seat* next = parked_.back();
    parked_.pop_back();
    next->holds = true;
    next->handed_over.set();
}

void reader_baton::set_timer(std::chrono::microseconds after)
{
    itimerspec due {};
    due.it_value.tv_sec = static_cast<time_t>(after.count() / 1000000);
    due.it_value.tv_nsec = static_cast<long>(after.count() % 1000000) * 1000;
    ::timerfd_settime(overdue_.get(), 0, &due, nullptr);
}

void reader_baton::begin_serving(seat& s)
{
    {
        std::lock_guard hold(lock_);
        if (!s.holds) return;
        serving_ = &s;
        serving_since_ = std::chrono::steady_clock::now();
    }
    // Only the holder sets the timer, and nobody holds the baton while it is set here but it.
    set_timer(overdue_after);
}

bool reader_baton::end_serving(seat& s)
{
    {
        std::lock_guard hold(lock_);
        if (serving_ != &s) return s.holds;
        serving_ = nullptr;
    }
    set_timer(std::chrono::microseconds(0));
    return true;
}

bool reader_baton::take_over(seat& s)
{
    // Taken whether or not it decides anything, so the timer's descriptor stops polling readable.
    std::uint64_t expirations = 0;
    [[maybe_unused]] const auto got = ::read(overdue_.get(), &expirations, sizeof expirations);
    std::lock_guard hold(lock_);
    if (serving_ == nullptr || s.holds) return false;
    if (std::chrono::steady_clock::now() - serving_since_ < overdue_after) return false;
    // The slow holder keeps serving its request; the pipe is read by this worker from now on.
    serving_->holds = false;
    serving_ = nullptr;
    std::erase(parked_, &s);
    s.holds = true;
    return true;
}
