// Progress of one transfer into its record, announced to the progress bridge about every 31 ms.
#pragma once

#include <cstdint>

#include "platform/tick.hpp"
#include "service/remote/transfer_observer.hpp"
#include "service/remote/transfer_op.hpp"

class transfer_progress {
public:
    static constexpr std::uint32_t interval_ms = 30;

    explicit transfer_progress(transfer_op* op) : op_(op), last_(platform::tick_count()) {}

    // done: the bytes transferred before the block now being handled.
    void report(std::uint64_t done) {
        if (!op_) return;
        const std::uint32_t now = platform::tick_count();
        if (std::uint32_t(now - last_) <= interval_ms) return;
        last_ = now;
        op_->set_done(done);
        current_gui_man().update_transfer(*op_);
    }

    // The whole body reached the server: the window sees the last bytes too.
    void finish(std::uint64_t sent) {
        if (!op_) return;
        op_->set_done(sent);
        current_gui_man().update_transfer(*op_);
    }

    // The body is about to be sent from its first byte; a resend shows as retrying at once.
    void restart() {
        if (!op_) return;
        op_->restart_attempt();
        if (op_->figures().state == transfer_state::retrying) current_gui_man().update_transfer(*op_);
    }

private:
    transfer_op* op_;
    std::uint32_t last_;
};
