#include "service/core/reader_baton.hpp"

#include <algorithm>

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
    if (parked_.empty()) {
        free_ = true;
        return;
    }
    seat* next = parked_.back();
    parked_.pop_back();
    next->holds = true;
    next->handed_over.set();
}
