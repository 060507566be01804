#pragma once
// The progress window as a client attached to the bridge: each operation goes to it as one record.
// A window that does not keep up (its pipe full) or sends what is not a record is let go; the
// window never holds up a transfer. Both network questions are answered no, as the window would,
// after telling it.

#include "platform/message_pipe.hpp"
#include "platform/wait.hpp"
#include "service/core/gui_operations.hpp"
#include "protocol/progress_records.hpp"

#include <sys/types.h>

class progress_link final : public gui_operations, public platform::waitable {
public:
    progress_link(platform::message_pipe pipe, uid_t uid);

    uid_t uid() const { return uid_; }
    bool broken() const { return broken_; }

    // The window's next record when one is waiting; none when nothing waits or the link broke.
    std::optional<progress_records::window_record> next_request();

    // Closes every window the window's thread has, as its user would close them.
    void close_windows();
    // What became of the window's cancel of this serial (progress_records::cancel_outcome).
    void cancel_answer(std::uint32_t serial, std::uint32_t outcome);

    bool create_progress_window() override;
    void destroy_progress_window() override;
    void show_progress_window() override;
    void begin_operation(const transfer_op& op, std::uint32_t item_kind, std::u16string_view name,
                         std::uint64_t total) override;
    void update_operation(const transfer_op& op, const transfer_figures& figures) override;
    void end_operation(const transfer_op& op) override;
    bool on_network_fail(const transfer_op& op, std::string_view message) override;
    bool on_network_cancelled(const transfer_op& op) override;

    // Readable when the window sent something or went.
    int fd() const noexcept override { return pipe_.fd(); }
    bool try_acquire() override;

private:
    void send(const progress_records::bytes& record);

    platform::message_pipe pipe_;
    const uid_t uid_;
    bool broken_ = false;
};
