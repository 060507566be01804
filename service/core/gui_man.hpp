#pragma once
// The progress bridge: one GUI thread serves the progress windows, and every other thread hands its
// calls to it as APCs. A window is a client attached through the command pipe (a progress_link);
// each local user may attach one, and it sees and cancels only the transfers of the drives that
// user mounted (root's window too). With the bridge switched off there is no GUI thread: every
// call returns at once and asks answer no.
//
// The in-flight counter carries a bias while no window has its reports on, so calls made then
// queue nothing; turning the first window's reports on or the last one's off waits until no call
// is between its count and its queueing, holding the table and operation-list locks. A window's
// reports turning on or off adds or ends its user's operations in one pass.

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
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <string_view>
#include <thread>
#include <vector>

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

    // The most windows attached at one time (one a user).
    static constexpr std::size_t max_windows = 64;

    // 'snaw' from this user: show the user's window when one can be shown.
    void show_network_activity_window(uid_t uid);
    // The window's private message, posted to the GUI thread for this user's window: show it,
    // hide it (close every window of its program, when it is shown), or toggle between the two.
    enum class window_message : std::uint32_t { toggle = 0, show = 1, hide = 2 };
    void post_window_message(window_message message, uid_t uid);
    // Queues fn on the GUI thread and waits until it ran or the thread ended; false (fn not run)
    // without a GUI thread.
    bool run_on_gui_thread(std::function<void()> fn);

    // Same-thread variants of end, update and ask, for code that runs on the GUI thread.
    void end_transfer_here(transfer_op& op);
    void update_transfer_here(transfer_op& op);
    // OnNetworkFail with the text, or OnNetworkCancelled; whether to try again.
    enum class ask_mode { error, cancel };
    bool ask_here(transfer_op& op, ask_mode mode, std::string_view text = {});
    // Closes every attached window (each closes as its user would close it: hidden, reports off).
    void close_thread_windows();
    // Hands a command-pipe client's pipe to the GUI thread as this user's progress window. False
    // (and the pipe stays with the caller) when there is no GUI thread, the user has a window
    // attached already, or max_windows are.
    bool can_attach(uid_t uid) const;
    bool attach(platform::message_pipe& pipe, uid_t uid);

    // A window's callbacks, on the GUI thread, for the window's user. The cancel's outcome is one
    // of progress_records::cancel_outcome: a serial of no running transfer of the user's drives is
    // refused.
    std::uint32_t cancel_transfer(uid_t uid, std::uint32_t serial);
    void enable_display(uid_t uid, bool on);

private:
    struct window_link {
        std::unique_ptr<progress_link> link;
        bool made = false;     // the window was created
        bool reports = false;  // its progress reports are on
    };

    void gui_thread_main(platform::event& stop_event);
    void serve_link(window_link& w);
    void detach_broken_links();
    window_link* window_of(uid_t uid);
    // The user who mounted the connection's drive; none for a connection never mounted.
    std::optional<uid_t> owner_of(common_connection& connection) const;
    // The window that shows or asks about this operation: its drive owner's.
    window_link* window_for(transfer_op& op);
    void begin(window_link& w, transfer_op& op);
    void end(transfer_op& op);
    bool attach_to_input_desktop(window_link& w);
    // Counts a marshalling call in; true when it may queue its APC. count_out ends it.
    bool count_in();
    void count_out();
    // The bias comes off while any window has its reports on.
    void settle_display(bool on);
    void on_window_message(window_message message, uid_t uid);

    const drive_table_view* drives_ = nullptr;
    bool display_ = false;  // GUI thread
    std::atomic<std::int32_t> in_flight_ { display_off_bias };
    platform::apc_target gui_target_;
    platform::event quit_ { true, false };
    platform::event ended_ { true, false };
    std::atomic<bool> running_ { false };
    mutable std::mutex attached_lock_;
    std::set<uid_t> attached_;  // the users with a window, under attached_lock_
    std::vector<std::unique_ptr<window_link>> windows_;       // GUI thread
    std::unordered_map<const transfer_op*, uid_t> shown_to_;  // GUI thread: whose window shows it
    std::thread gui_thread_;
};
