#pragma once
// Which driver worker reads the drive pipe next. One holds the baton and reads; the others wait
// parked, each on an event of its own, and a holder done reading hands the baton to one of them
// alone: a request wakes one worker, not every idle one. With nobody parked the baton lies free
// for the next worker that comes back.

#include "platform/event.hpp"

#include <mutex>
#include <vector>

class reader_baton {
public:
    // A worker's place in the queue of parked workers.
    struct seat {
        platform::event handed_over { false, false }; // set when the baton is handed to this seat
        bool holds = false;                           // under the baton's lock
    };

    // True: the worker holds the baton now. False: it is parked, and `s.handed_over` is set once
    // the baton comes to it (taking that signal means holding the baton).
    bool take_or_park(seat& s);
    // Leaves the queue of a worker woken by something else. True when the baton had come to it
    // meanwhile: it holds it, and must read or pass it on.
    bool leave(seat& s);
    // The holder is done reading: the baton goes to one parked worker, or lies free.
    void pass(seat& s);

private:
    std::mutex lock_;
    bool free_ = true;
    // Most recently parked last: the warmest waiting thread is woken first.
    std::vector<seat*> parked_;
};

// Holds the baton for a scope; passes it on whichever way the scope ends.
class baton_in_hand {
public:
    baton_in_hand(reader_baton& baton, reader_baton::seat& s) : baton_(baton), seat_(s) { }
    baton_in_hand(const baton_in_hand&) = delete;
    baton_in_hand& operator=(const baton_in_hand&) = delete;
    ~baton_in_hand() { baton_.pass(seat_); }

private:
    reader_baton& baton_;
    reader_baton::seat& seat_;
};
