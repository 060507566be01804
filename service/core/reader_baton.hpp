#pragma once
// Which driver worker reads the drive pipe next. One holds the baton and reads; the others wait
// parked, each on an event of its own, and a holder done reading hands the baton to one of them
// alone: a request wakes one worker, not every idle one. With nobody parked the baton lies free
// for the next worker that comes back.
//
// A holder may also keep the baton while it serves the request it read, and read the next one
// itself: most requests are answered from the cache within microseconds, and handing the pipe on
// for each would wake a worker per request. A request still being served after `overdue_after`
// (one that waits on a server) lets a parked worker take the baton over, so the pipe is never left
// unread for longer than that.

#include "platform/event.hpp"
#include "platform/unique_fd.hpp"
#include "platform/wait.hpp"

#include <chrono>
#include <mutex>
#include <vector>

class reader_baton {
public:
    static constexpr std::chrono::microseconds overdue_after { 1000 };

    // A worker's place in the queue of parked workers.
    struct seat {
        platform::event handed_over { false, false }; // set when the baton is handed to this seat
        bool holds = false;                           // under the baton's lock
    };

    reader_baton();

    // True: the worker holds the baton now. False: it is parked, and `s.handed_over` is set once
    // the baton comes to it (taking that signal means holding the baton).
    bool take_or_park(seat& s);
    // Leaves the queue of a worker woken by something else. True when the baton had come to it
    // meanwhile: it holds it, and must read or pass it on.
    bool leave(seat& s);
    // The holder is done reading: the baton goes to one parked worker, or lies free.
    void pass(seat& s);

    // The holder serves the request it read and keeps the baton meanwhile.
    void begin_serving(seat& s);
    // The request is answered. True: the baton is still this worker's, to read the next request
    // with. False: a parked worker took it over while the request went on.
    bool end_serving(seat& s);

    // For a parked worker's wait: acquired (the worker then holds the baton, and is no longer
    // parked) when the holder has served one request for longer than overdue_after.
    class takeover final : public platform::waitable {
    public:
        takeover(reader_baton& baton, seat& s) : baton_(baton), seat_(s) { }
        int fd() const noexcept override { return baton_.overdue_.get(); }
        bool try_acquire() override { return baton_.take_over(seat_); }

    private:
        reader_baton& baton_;
        seat& seat_;
    };

private:
    bool take_over(seat& s);
    void set_timer(std::chrono::microseconds after);

    std::mutex lock_;
    bool free_ = true;
    // Most recently parked last: the warmest waiting thread is woken first.
    std::vector<seat*> parked_;
    seat* serving_ = nullptr; // the holder, while it serves a request with the baton in hand
    std::chrono::steady_clock::time_point serving_since_;
    platform::unique_fd overdue_; // a timer that fires overdue_after into a request served so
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
