// One network operation in flight, framed by the function that performs it: while the record
// lives it is in its connection's list, seen by the statistics and the progress bridge, and the
// user can cancel it by its serial number.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "platform/event.hpp"

class common_connection;
namespace statistics_ns {
struct op_record;
}

enum transfer_op_kind : std::uint32_t {
    op_read = 256,
    op_write = 512,  // write or create file
    op_list = 1024,
    op_delete = 2048,
    op_rename = 4096,
    op_make_folder = 8192,
};

class transfer_op_list;

// What the progress window shows of an operation: the bytes that reached the server out of the
// file's size, and whether the transfer now waits for its data or sends again after a failure.
enum class transfer_state : std::uint32_t { sending = 0, waiting = 1, retrying = 2 };

struct transfer_figures {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    transfer_state state = transfer_state::sending;
};

class transfer_op {
public:
    transfer_op(std::string path, std::uint64_t offset, std::uint64_t length, std::uint32_t kind,
                transfer_op_list& list, platform::event& cancel_event, std::uint64_t total);
    ~transfer_op();
    transfer_op(const transfer_op&) = delete;
    transfer_op& operator=(const transfer_op&) = delete;

    // The user cancelled this operation: sets the thread's cancel event, then the flag.
    void cancel();

    // The figure shown never goes back: an attempt that starts again from its first byte shows as
    // retrying, at the figure reached before, until it passes it.
    std::uint64_t done() const;
    // The running attempt has sent `bytes`.
    void set_done(std::uint64_t bytes);
    // The running attempt starts again from the first byte (a resent body).
    void restart_attempt();
    // An upload that follows its writer waits for the next write (or goes on).
    void set_waiting(bool waiting);
    // A file uploaded while it is written: its size so far. The total only grows.
    void grow_total(std::uint64_t bytes);
    transfer_figures figures() const;

    const std::uint32_t kind;
    const std::string path;
    transfer_op_list& list;
    const std::uint32_t serial;
    std::uint32_t word = 0;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> abort{false};  // set by a data sink that refused data
    // Set by a layer whose transfer ends soon after cancel(); a cancel of any other transfer
    // only takes effect after it (the window says so).
    std::atomic<bool> cancel_ends_transfer{false};
    platform::event& cancel_event;
    const std::uint64_t total;  // size known at the start (0: unknown); figures() has the current one
    std::uint64_t offset;
    std::uint64_t length;       // a callback read stores the bytes it delivered here
    const std::uint32_t start_tick;
    std::vector<statistics_ns::op_record*> stats_records;  // owned by the statistics

private:
    friend class transfer_op_list;
    mutable std::mutex lock_;  // guards the figures below
    std::uint64_t done_ = 0;     // the most any attempt reached
    std::uint64_t attempt_ = 0;  // what the running attempt sent
    std::uint64_t total_now_ = 0;
    bool waiting_ = false;
    bool retrying_ = false;
    std::list<transfer_op*>::iterator where_;
};

// The operations running for one connection, oldest first.
class transfer_op_list {
public:
    explicit transfer_op_list(common_connection& owner) : owner_(owner) {}
    transfer_op_list(const transfer_op_list&) = delete;
    transfer_op_list& operator=(const transfer_op_list&) = delete;

    common_connection& owner() const { return owner_; }

    // Calls visit for each operation, oldest first, under the list's lock, until visit answers true.
    // Returns the operation that ended the walk, or null.
    transfer_op* find_if(const std::function<bool(transfer_op&)>& visit);
    std::size_t size() const;
    // Holds the list's lock: no operation joins or leaves while the hold lives. for_each_held walks
    // the list under such a hold.
    std::unique_lock<std::mutex> hold() { return std::unique_lock(lock_); }
    template<class Visit>
    void for_each_held(const std::unique_lock<std::mutex>& held, Visit visit)
    {
        (void)held;
        for (transfer_op* op : ops_)
            visit(*op);
    }
    // Cancels the running operation with this serial number (under the list's lock, so it cannot
    // end meanwhile); false when none has it.
    bool cancel(std::uint32_t serial);

private:
    friend class transfer_op;
    common_connection& owner_;
    mutable std::mutex lock_;
    std::list<transfer_op*> ops_;
};
