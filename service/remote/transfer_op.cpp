/*
 * Each record joins its connection's list in its constructor and leaves it in its destructor,
 * keeping its list iterator for a constant-time erase. The bridge and statistics hear of it after
 * it joins and before it leaves. Progress figures sit under a per-record mutex: done_ only rises,
 * and a restarted attempt counts as retrying until its bytes catch up with it.
 */
#include "service/remote/transfer_op.hpp"

#include "platform/tick.hpp"
#include "service/remote/thread_cancel.hpp"
#include "service/remote/transfer_observer.hpp"

#include <algorithm>

namespace {

std::atomic<std::uint32_t> serial_counter{0};

}  // namespace

transfer_op::transfer_op(std::string path_, std::uint64_t offset_, std::uint64_t length_, std::uint32_t kind_,
                         transfer_op_list& list_, platform::event& cancel_event_, std::uint64_t total_)
    : kind(kind_),
      path(std::move(path_)),
      list(list_),
      serial(serial_counter.fetch_add(1) + 1),
      cancel_event(cancel_event_),
      total(total_),
      offset(offset_),
      length(length_),
      start_tick(platform::tick_count()),
      total_now_(total_) {
    // Clears a set left on this event by an earlier operation; after a stop the reset is refused,
    // so the new operation starts out cancelled.
    reset_cancel_event(cancel_event);
    {
        std::lock_guard guard(list.lock_);
        where_ = list.ops_.insert(list.ops_.end(), this);
    }
    current_gui_man().add_transfer(*this);
    if (auto* stats = transfer_statistics()) stats->on_transfer_begin(*this, list.owner());
}

transfer_op::~transfer_op() {
    if (auto* stats = transfer_statistics()) stats->on_transfer_end(*this, list.owner());
    current_gui_man().remove_transfer(*this);
    std::lock_guard guard(list.lock_);
    list.ops_.erase(where_);
    // Resets only after this record's own cancel, so the thread's next operation is not cut by it;
    // a stop still keeps the event set.
    if (cancelled.load()) reset_cancel_event(cancel_event);
}

void transfer_op::cancel() {
    cancel_event.set();
    cancelled.store(true);
}

std::uint64_t transfer_op::done() const {
    std::lock_guard guard(lock_);
    return done_;
}

void transfer_op::set_done(std::uint64_t bytes) {
    std::lock_guard guard(lock_);
    attempt_ = bytes;
    if (bytes > done_) done_ = bytes;
    // Example: done_ at 500, restart, then set_done(200) keeps retrying and figures show 500;
    // set_done(600) raises done_ to 600 and clears retrying.
    if (retrying_ && attempt_ >= done_) retrying_ = false;
    if (bytes > 0) waiting_ = false;
}

void transfer_op::restart_attempt() {
    std::lock_guard guard(lock_);
    // The first send of a body starts from nothing: only a resend is a retry.
    if (done_ > 0 || attempt_ > 0) retrying_ = true;
    attempt_ = 0;
}

void transfer_op::set_waiting(bool waiting) {
    std::lock_guard guard(lock_);
    waiting_ = waiting;
}

void transfer_op::grow_total(std::uint64_t bytes) {
    std::lock_guard guard(lock_);
    if (bytes > total_now_) total_now_ = bytes;
}

transfer_figures transfer_op::figures() const {
    std::lock_guard guard(lock_);
    transfer_figures f;
    f.done = done_;
    f.total = std::max(total_now_, done_);
    f.state = retrying_ ? transfer_state::retrying : waiting_ ? transfer_state::waiting : transfer_state::sending;
    return f;
}

transfer_op* transfer_op_list::find_if(const std::function<bool(transfer_op&)>& visit) {
    std::lock_guard guard(lock_);
    for (transfer_op* op : ops_)
        if (visit(*op)) return op;
    return nullptr;
}

std::size_t transfer_op_list::size() const {
    std::lock_guard guard(lock_);
    return ops_.size();
}

bool transfer_op_list::cancel(std::uint32_t serial) {
    return find_if([serial](transfer_op& op) {
        if (op.serial != serial) return false;
        op.cancel();
        return true;
    }) != nullptr;
}
