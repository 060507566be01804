#pragma once
// The progress bridge: one GUI thread owns the progress window, and every other thread hands its
// calls to it as APCs. Here the window is a client attached through the command pipe (a
// progress_link); it sees the transfers of the drives its user mounted (root: all of them). With
// the bridge switched off there is no GUI thread: every call returns at once and asks answer no.
//
// The in-flight counter carries a bias while progress reports are off, so calls made then queue
// nothing; turning reports on or off waits until no call is between its count and its queueing,
// holding the table and operation-list locks, and then adds or ends every operation in one pass.

#include "platform/apc.hpp"
#include "platform/event.hpp"
#include "platform/message_pipe.hpp"
#include "service/core/drive_table_view.hpp"
#include "service/core/progress_link.hpp"
#include "service/remote/transfer_observer.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

class gui_man final : public igui_man {
public:
    static constexpr std::int32_t display_off_bias = 0x20000000;

    gui_man() = default;
    ~gui_man() override;
    gui_man(const gui_man&) = delete;
    gui_man& operator=(const gui_man&) = delete;

    // Starts the GUI thread (enabled) and installs the bridge for the transfers; returns once the
    // thread is ready. The thread ends when stop_event is set or the bridge goes.
    void start(const drive_table_view& drives, platform::event& stop_event, bool enabled);
    // Ends the GUI thread; from then on every call returns at once. Before the drive table goes.
    void stop();
    bool has_gui_thread() const { return running_.load(); }

    void add_transfer(transfer_op& op) override;
    void update_transfer(transfer_op& op) override;
    void remove_transfer(transfer_op& op) override;
    bool ask_error_retry(std::string_view text) override;
    bool ask_cancel_retry() override;

    // 'snaw': show the window when one can be shown.
    void show_network_activity_window();
    // The window's private message, posted to the GUI thread: show the window, hide it (close
    // every window of the thread, when it is shown), or toggle between the two.
    enum class window_message : std::uint32_t { toggle = 0, show = 1, hide = 2 };
    void post_window_message(window_message message);
    // Queues fn on the GUI thread and waits until it ran or the thread ended; false (fn not run)
    // without a GUI thread.
    bool run_on_gui_thread(std::function<void()> fn);

    // Same-thread variants of end, update and ask, for code that runs on the GUI thread.
    void end_transfer_here(transfer_op& op);
    void update_transfer_here(transfer_op& op);
    // OnNetworkFail with the text, or OnNetworkCancelled; whether to try again.
    enum class ask_mode { error, cancel };
    bool ask_here(transfer_op& op, ask_mode mode, std::string_view text = {});
    // Closes every window of the GUI thread (the attached window closes as its user would close
    // it: hidden, reports off).
    void close_thread_windows();
    // Hands a command-pipe client's pipe to the GUI thread as the progress window. False (and the
    // pipe stays with the caller) when there is no GUI thread or a window is attached already.
    bool can_attach() const;
    bool attach(platform::message_pipe& pipe, uid_t uid);

    // The window's callbacks, on the GUI thread.
    bool cancel_transfer(std::uint32_t serial);
    void enable_display(bool on);
    bool attach_to_input_desktop();

private:
    void gui_thread_main(platform::event& stop_event);
    void serve_link();
    void detach_link();
    // Whether the attached window may see operations of this connection.
    bool visible(const common_connection& connection) const;
    void begin(transfer_op& op);
    // Counts a marshalling call in; true when it may queue its APC. count_out ends it.
    bool count_in();
    void count_out();
    void on_window_message(window_message message);

    const drive_table_view* drives_ = nullptr;
    bool display_ = false;  // GUI thread
    std::atomic<std::int32_t> in_flight_ { display_off_bias };
    platform::apc_target gui_target_;
    platform::event quit_ { true, false };
    platform::event ended_ { true, false };
    std::atomic<bool> attached_ { false };
    std::atomic<bool> running_ { false };
    std::unique_ptr<progress_link> link_;  // GUI thread
    bool window_ = false;                  // GUI thread
    std::thread gui_thread_;
};
