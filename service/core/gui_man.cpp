/*
 * Passes transfer progress from worker threads to one GUI thread that serves the attached progress
 * windows over their pipes. Worker calls count themselves into in_flight_, queue an APC on
 * gui_target_ only when count_in allows it, and then count out; while no window has reports on,
 * the bias makes count_in refuse. On the GUI thread, shown_to_ maps each shown operation to the
 * uid whose window shows it, and the shown bit in the operation's word mirrors that map, while the
 * leaving bit stops a removed operation from being begun again. The thread loop waits on the stop
 * event, quit_ and every link, serves requests and drops broken links. start must come before the
 * other calls, and stop joins the thread before the object goes.
 */
#include "service/core/gui_man.hpp"

#include "platform/codepage.hpp"
#include "platform/wait.hpp"
#include "service/ground/settings.hpp"
#include "service/cache/geometry.hpp"
#include "service/core/volumes.hpp"
#include "service/remote/connection.hpp"
#include "service/remote/ipath_resolver.hpp"
#include "service/remote/transfer_op.hpp"

#include <algorithm>
#include <atomic>

namespace {

// transfer_op::word as the bridge uses it: shown in the window; on its way out.
constexpr std::uint32_t shown_bit = 1;
constexpr std::uint32_t leaving_bit = 2;

// Both the worker threads (leaving bit) and the GUI thread (shown bit) change the same word
// through this atomic view, without a lock.
std::atomic_ref<std::uint32_t> word(transfer_op& op) { return std::atomic_ref<std::uint32_t>(op.word); }

// The operation this thread last added, read by ask_error_retry and ask_cancel_retry and cleared
// by remove_transfer; it is set only while the bridge runs.
thread_local transfer_op* current_transfer = nullptr;

// Item kinds of the window: 1 read, 2 upload, 3 delete, 0 anything else.
std::uint32_t item_kind_of(std::uint32_t transfer_kind)
{
    switch (transfer_kind) {
    case op_read: return 1;
    case op_write: return 2;
    case op_delete: return 3;
    default: return 0;
    }
}

// Where the user finds the file: the drive's folder (a letter drive's link under the drive root,
// or the folder mount point) and the path on the drive, with '/' between names.
std::u16string item_name(transfer_op& op)
{
    common_connection& connection = op.list.owner();
    std::u16string local;
    ipath_resolver* resolver = connection.get_path_resolver();
    // With no resolver, or when it fails, the raw UTF-8 path is converted as it stands.
    if (!resolver || !resolver->to_local_into(op.path, local)) local = platform::utf8_to_utf16(op.path);
    std::replace(local.begin(), local.end(), u'\\', u'/');
    std::u16string mount_point = connection.get_mount_point();
    // One or two characters mean a letter drive ("Q" or "Q:"), which is shown through the letter
    // link under the drive root rather than as the bare letter.
    if (mount_point.size() <= 2 && !mount_point.empty())
        mount_point = volumes::letter_link(global_settings().drive_root(), mount_point[0]).u16string();
    // This keeps the joint to a single slash: "/mnt/d/" plus "/a.txt" gives "/mnt/d/a.txt".
    if (!mount_point.empty() && mount_point.back() == u'/' && !local.empty() && local.front() == u'/')
        mount_point.pop_back();
    return mount_point + local;
}

} // namespace

gui_man::~gui_man()
{
    // The thread is joined first so that no queued APC can use this object afterwards; the bridge
    // is uninstalled only if it is still the one installed.
    stop();
    if (&current_gui_man() == this) install_gui_man(nullptr);
}

void gui_man::stop()
{
    // Calling stop without start, after start(enabled=false), or a second time does nothing, so
    // the destructor can always call it.
    if (!running_.load()) return;
    running_ = false;
    quit_.set();
    gui_thread_.join();
}

void gui_man::start(const drive_table_view& drives, platform::event& stop_event, bool enabled)
{
    drives_ = &drives;
    display_ = false;
    // Every start begins with the display off, so count_in refuses until some window turns its
    // reports on.
    in_flight_ = display_off_bias;
    if (!enabled) return;
    // started and stop_event are captured by reference: started is used only before the wait below
    // returns, but stop_event must outlive the thread.
    platform::event started { false, false };
    gui_thread_ = std::thread([this, &stop_event, &started] {
        // gui_target_ is set before started, so it is ready by the time any caller can see
        // running_ as true.
        gui_target_ = platform::apc_target::current();
        started.set();
        gui_thread_main(stop_event);
    });
    platform::wait_any({ &started }, platform::infinite);
    running_ = true;
    install_gui_man(this);
}

void gui_man::gui_thread_main(platform::event& stop_event)
{
    for (;;) {
        // The list is rebuilt on each pass because APCs can change windows_: index 0 is
        // stop_event, 1 is quit_, and 2 onwards are windows_[index - 2].
        std::vector<platform::waitable*> objects { &stop_event, &quit_ };
        for (const auto& w : windows_)
            objects.push_back(w->link.get());
        const std::size_t index = platform::wait_any(objects, platform::infinite, true);
        // An index outside the links' range serves no window.
        if (index >= 2 && index - 2 < windows_.size()) serve_link(*windows_[index - 2]);
        // A window that stopped reading is let go.
        detach_broken_links();
        // Broken links are let go even on the last pass, before the loop breaks.
        if (index == 0 || index == 1) break;
    }
    // The windows go with the thread; callers still waiting learn it from ended_.
    windows_.clear();
    shown_to_.clear();
    {
        std::lock_guard hold(attached_lock_);
        attached_.clear();
    }
    // ended_ is set last, so a run_on_gui_thread caller that wakes on it finds the windows already
    // gone.
    ended_.set();
}

void gui_man::serve_link(window_link& w)
{
    // Every pending request is drained; a cancel is answered with its serial and outcome, and any
    // other request is a reports switch.
    while (auto request = w.link->next_request()) {
        if (auto* cancel = std::get_if<progress_records::cancel_request>(&*request))
            w.link->cancel_answer(cancel->serial, cancel_transfer(w.link->uid(), cancel->serial));
        else
            enable_display(w.link->uid(), std::get<progress_records::reports_request>(*request).on);
    }
}

void gui_man::detach_broken_links()
{
    // i advances only when nothing is erased, because erasing slides the next window into slot i.
    for (std::size_t i = 0; i < windows_.size();) {
        if (!windows_[i]->link->broken()) {
            ++i;
            continue;
        }
        const uid_t uid = windows_[i]->link->uid();
        // window_of skips broken links, so enable_display finds no window here and takes the path
        // that ends this user's shown operations.
        enable_display(uid, false);
        windows_.erase(windows_.begin() + std::ptrdiff_t(i));
        std::lock_guard hold(attached_lock_);
        // Freeing the uid lets the same user attach a window again.
        attached_.erase(uid);
    }
}

gui_man::window_link* gui_man::window_of(uid_t uid)
{
    for (const auto& w : windows_)
        if (w->link->uid() == uid && !w->link->broken()) return w.get();
    return nullptr;
}

bool gui_man::can_attach(uid_t uid) const
{
    std::lock_guard hold(attached_lock_);
    // This is only a pre-check; attach tests the same conditions again under the lock, because
    // they may change in between.
    return running_.load() && !attached_.contains(uid) && attached_.size() < max_windows;
}

bool gui_man::attach(platform::message_pipe& pipe, uid_t uid)
{
    {
        std::lock_guard hold(attached_lock_);
        if (!running_.load() || attached_.contains(uid) || attached_.size() >= max_windows) return false;
        // The uid is reserved before the APC is queued, so a second attach for the same user fails
        // even while the first still waits in the queue.
        attached_.insert(uid);
    }
    auto w = std::make_shared<std::unique_ptr<window_link>>(std::make_unique<window_link>());
    (*w)->link = std::make_unique<progress_link>(std::move(pipe), uid);
    // windows_ is touched only on the GUI thread, so the link is handed over by APC; if queuing
    // fails, the reservation is undone.
    if (!gui_target_.queue([this, w] { windows_.push_back(std::move(*w)); })) {
        std::lock_guard hold(attached_lock_);
        attached_.erase(uid);
        return false;
    }
    return true;
}

std::optional<uid_t> gui_man::owner_of(common_connection& connection) const
{
    for (const auto& d : drives_->drives_with_owners())
        if (d.connection.get() == &connection) return d.owner_uid;
    // A drive on its way out is still its owner's; a login's test is no one's yet.
    filesys::geometry* tree = connection.get_geometry();
    return tree ? tree->owner_uid() : std::nullopt;
}

gui_man::window_link* gui_man::window_for(transfer_op& op)
{
    if (windows_.empty()) return nullptr;
    // The empty check above skips the drive table scan when no window could show the operation.
    const auto owner = owner_of(op.list.owner());
    return owner ? window_of(*owner) : nullptr;
}

void gui_man::begin(window_link& w, transfer_op& op)
{
    // The shown bit and the shown_to_ entry are set together; end looks up the uid rather than the
    // window, since the window may be gone by then.
    word(op).fetch_or(shown_bit);
    shown_to_[&op] = w.link->uid();
    const std::uint32_t item = item_kind_of(op.kind);
    // Only reads and writes report a byte total; deletes and other kinds get 0.
    const std::uint64_t total = (op.kind == op_read || op.kind == op_write) ? op.total : 0;
    w.link->begin_operation(op, item, item_name(op), total);
}

void gui_man::end(transfer_op& op)
{
    // The bit is always cleared, even when 384 already dropped the map entry or the window has
    // gone.
    word(op).fetch_and(~shown_bit);
    auto it = shown_to_.find(&op);
    if (it == shown_to_.end()) return;
    window_link* w = window_of(it->second);
    shown_to_.erase(it);
    if (w) w->link->end_operation(op);
}

// With the bias in place, in_flight_ is 0x20000000 and the new value 0x20000001 exceeds it, so the
// call is refused; without the bias, 0 becomes 1 and the call may queue. Every count_in is paired
// with count_out, whatever it returns.
bool gui_man::count_in() { return in_flight_.fetch_add(1) + 1 <= display_off_bias; }

void gui_man::count_out() { in_flight_.fetch_sub(1); }

void gui_man::add_transfer(transfer_op& op)
{
    if (!running_.load()) return;
    current_transfer = &op;
    if (count_in())
        gui_target_.queue([this, &op] {
            // The operation may already have been begun by enable_display's pass.
            if (word(op).load() & shown_bit) return;
            window_link* w = window_for(op);
            if (w && w->reports) begin(*w, op);
        });
    count_out();
}

void gui_man::update_transfer(transfer_op& op)
{
    if (!running_.load()) return;
    if (count_in()) gui_target_.queue([this, &op] { update_transfer_here(op); });
    count_out();
}

void gui_man::update_transfer_here(transfer_op& op)
{
    if (!(word(op).load() & shown_bit)) return;
    auto it = shown_to_.find(&op);
    window_link* w = it == shown_to_.end() ? nullptr : window_of(it->second);
    if (w) w->link->update_operation(op, op.figures());
}

bool gui_man::run_on_gui_thread(std::function<void()> fn)
{
    if (!running_.load()) return false;
    // done is shared so the APC can still set it after a caller has stopped waiting because the
    // thread ended.
    auto done = std::make_shared<platform::event>(false, false);
    if (!gui_target_.queue([fn = std::move(fn), done] {
            fn();
            done->set();
        }))
        return false;
    // True only when done fires first; if ended_ wins, fn may not have run.
    return platform::wait_any({ done.get(), &ended_ }, platform::infinite) == 0;
}

void gui_man::remove_transfer(transfer_op& op)
{
    if (!running_.load()) return;
    current_transfer = nullptr;
    // Set before marshalling, so an enable_display pass from now on never begins this operation.
    word(op).fetch_or(leaving_bit);
    // The call waits for the GUI thread's end, so the operation is not dropped while the GUI
    // thread still points at it.
    if (count_in()) run_on_gui_thread([this, &op] { end_transfer_here(op); });
    count_out();
}

void gui_man::end_transfer_here(transfer_op& op)
{
    if (word(op).load() & shown_bit) end(op);
}

bool gui_man::ask_here(transfer_op& op, ask_mode mode, std::string_view text)
{
    window_link* w = window_for(op);
    if (!w) return false;
    // With no window for the owner the answer is false, meaning no retry.
    return mode == ask_mode::error ? w->link->on_network_fail(op, text) : w->link->on_network_cancelled(op);
}

bool gui_man::ask_error_retry(std::string_view text)
{
    transfer_op* op = current_transfer;
    if (!running_.load() || !op) return false;
    // These asks go through run_on_gui_thread without count_in, so they reach a window even with
    // the display off; retry stays false if the thread ends first.
    auto retry = std::make_shared<std::atomic<bool>>(false);
    run_on_gui_thread([this, op, message = std::string(text), retry] {
        retry->store(ask_here(*op, ask_mode::error, message));
    });
    return retry->load();
}

bool gui_man::ask_cancel_retry()
{
    transfer_op* op = current_transfer;
    if (!running_.load() || !op) return false;
    auto retry = std::make_shared<std::atomic<bool>>(false);
    run_on_gui_thread([this, op, retry] { retry->store(ask_here(*op, ask_mode::cancel)); });
    return retry->load();
}

void gui_man::show_network_activity_window(uid_t uid) { post_window_message(window_message::show, uid); }

void gui_man::post_window_message(window_message message, uid_t uid)
{
    if (!running_.load()) return;
    gui_target_.queue([this, message, uid] { on_window_message(message, uid); });
}

void gui_man::on_window_message(window_message message, uid_t uid)
{
    window_link* w = window_of(uid);
    if (!w) return;
    // The window turns reports on while it is shown and off when it is hidden.
    const bool shown = w->made && w->reports;
    // hide, or toggle while shown, closes the window if it is shown; show, or toggle while not
    // shown, creates the window if needed and shows it.
    if (message == window_message::hide || (message == window_message::toggle && shown)) {
        if (shown) w->link->close_windows();
        return;
    }
    if (attach_to_input_desktop(*w)) w->link->show_progress_window();
}

void gui_man::close_thread_windows()
{
    for (const auto& w : windows_)
        w->link->close_windows();
}

bool gui_man::attach_to_input_desktop(window_link& w)
{
    if (w.link->broken()) return false;
    // A successful create is remembered, so creation is tried again only after a failure.
    if (!w.made) w.made = w.link->create_progress_window();
    return w.made;
}

std::uint32_t gui_man::cancel_transfer(uid_t uid, std::uint32_t serial)
{
    namespace outcome = progress_records::cancel_outcome;
    // The table is held while the scan runs; only drives the user owns are searched, so a serial
    // from another user's drive is refused.
    auto table = drives_->hold_table();
    for (const auto& d : drives_->drives_with_owners()) {
        if (d.owner_uid != uid) continue;
        transfer_op_list* ops = d.connection->get_op_list();
        if (!ops) continue;
        bool stops = false;
        const transfer_op* found = ops->find_if([&](transfer_op& op) {
            if (op.serial != serial) return false;
            op.cancel();
            stops = op.cancel_ends_transfer.load();
            return true;
        });
        // The outcome follows cancel_ends_transfer of the first operation whose serial matches.
        if (found) return stops ? outcome::stopping : outcome::runs_to_end;
    }
    return outcome::refused;
}

void gui_man::settle_display(bool on)
{
    // Wait until no call is between its count and its queueing; what they queued runs meanwhile.
    const std::int32_t settled = on ? 0 : display_off_bias;
    // Example: turning on with in_flight_ at 0x20000002 (two refused calls still counted) leaves
    // 2, and the loop waits for it to reach 0; turning off adds the bias and waits until calls
    // already allowed to queue have counted out.
    if (on)
        in_flight_.fetch_sub(display_off_bias);
    else
        in_flight_.fetch_add(display_off_bias);
    while (in_flight_.load() != settled)
        platform::sleep_ms(1, true);
    // A last alertable sleep lets APCs queued by the final callers run before the pass.
    platform::sleep_ms(0, true);
}

void gui_man::enable_display(uid_t uid, bool on)
{
    window_link* w = window_of(uid);
    // No window and on, or no change, returns; no window and off goes on to end the user's
    // operations.
    if (!w || w->reports == on) {
        // A window that went still has its operations ended (its link is being let go).
        if (w || on) return;
    } else {
        w->reports = on;
    }
    // The display and the bias change only when this crosses between some window reporting and
    // none.
    const bool any = std::any_of(windows_.begin(), windows_.end(),
                                 [](const auto& each) { return each->reports && !each->link->broken(); });
    auto table = drives_->hold_table();
    const auto drives = drives_->drives_with_owners();
    // lists[i] holds drives[i]'s operation list, so no operation can be added or removed while the
    // display settles and the pass runs.
    std::vector<std::unique_lock<std::mutex>> lists;
    for (const auto& d : drives)
        lists.push_back(d.connection->get_op_list()->hold());
    if (any != display_) {
        display_ = any;
        settle_display(any);
    }

    for (std::size_t i = 0; i < drives.size(); ++i) {
        if (drives[i].owner_uid == uid)
            drives[i].connection->get_op_list()->for_each_held(lists[i], [&](transfer_op& op) {
                const std::uint32_t bits = word(op).load();
                // Only operations neither shown nor leaving are begun, and only shown ones are
                // ended.
                if (on && w && !(bits & (shown_bit | leaving_bit)))
                    begin(*w, op);
                else if (!on && (bits & shown_bit))
                    end(op);
            });
        // Each list is released after its turn, whether or not its drive belongs to this user.
        lists[i].unlock();
    }
    // Operations of drives that left the table meanwhile are forgotten, never touched.
    if (!on) std::erase_if(shown_to_, [&](const auto& entry) { return entry.second == uid; });
}
