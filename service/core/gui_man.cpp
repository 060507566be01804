#include "service/core/gui_man.hpp"

#include "platform/codepage.hpp"
#include "platform/wait.hpp"
#include "service/ground/settings.hpp"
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

std::atomic_ref<std::uint32_t> word(transfer_op& op) { return std::atomic_ref<std::uint32_t>(op.word); }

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
    if (!resolver || !resolver->to_local_into(op.path, local)) local = platform::utf8_to_utf16(op.path);
    std::replace(local.begin(), local.end(), u'\\', u'/');
    std::u16string mount_point = connection.get_mount_point();
    if (mount_point.size() <= 2 && !mount_point.empty())
        mount_point = volumes::letter_link(global_settings().drive_root(), mount_point[0]).u16string();
    if (!mount_point.empty() && mount_point.back() == u'/' && !local.empty() && local.front() == u'/')
        mount_point.pop_back();
    return mount_point + local;
}

} // namespace

gui_man::~gui_man()
{
    stop();
    if (&current_gui_man() == this) install_gui_man(nullptr);
}

void gui_man::stop()
{
    if (!running_.load()) return;
    running_ = false;
    quit_.set();
    gui_thread_.join();
}

void gui_man::start(const drive_table_view& drives, platform::event& stop_event, bool enabled)
{
    drives_ = &drives;
    display_ = false;
    in_flight_ = display_off_bias;
    if (!enabled) return;
    platform::event started { false, false };
    gui_thread_ = std::thread([this, &stop_event, &started] {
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
        std::vector<platform::waitable*> objects { &stop_event, &quit_ };
        if (link_) objects.push_back(link_.get());
        const std::size_t index = platform::wait_any(objects, platform::infinite, true);
        if (index == 2) serve_link();
        // A window that stopped reading is let go.
        if (link_ && link_->broken()) detach_link();
        if (index == 0 || index == 1) break;
    }
    // The window goes with the thread; callers still waiting learn it from ended_.
    link_.reset();
    attached_ = false;
    ended_.set();
}

void gui_man::serve_link()
{
    while (auto request = link_->next_request()) {
        if (auto* cancel = std::get_if<progress_records::cancel_request>(&*request))
            cancel_transfer(cancel->serial);
        else
            enable_display(std::get<progress_records::reports_request>(*request).on);
    }
}

void gui_man::detach_link()
{
    enable_display(false);
    link_.reset();
    window_ = false;
    attached_ = false;
}

bool gui_man::can_attach() const { return running_.load() && !attached_.load(); }

bool gui_man::attach(platform::message_pipe& pipe, uid_t uid)
{
    if (!running_.load()) return false;
    bool expected = false;
    if (!attached_.compare_exchange_strong(expected, true)) return false;
    auto link = std::make_shared<std::unique_ptr<progress_link>>(std::make_unique<progress_link>(std::move(pipe), uid));
    if (!gui_target_.queue([this, link] { link_ = std::move(*link); })) {
        attached_ = false;
        return false;
    }
    return true;
}

bool gui_man::visible(const common_connection& connection) const
{
    if (!link_) return false;
    if (link_->uid() == 0) return true;
    for (const auto& d : drives_->drives_with_owners())
        if (d.connection.get() == &connection) return d.owner_uid == link_->uid();
    return false;
}

void gui_man::begin(transfer_op& op)
{
    word(op).fetch_or(shown_bit);
    const std::uint32_t item = item_kind_of(op.kind);
    const std::uint64_t total = (op.kind == op_read || op.kind == op_write) ? op.total : 0;
    link_->begin_operation(op, item, item_name(op), total);
}

bool gui_man::count_in() { return in_flight_.fetch_add(1) + 1 <= display_off_bias; }

void gui_man::count_out() { in_flight_.fetch_sub(1); }

void gui_man::add_transfer(transfer_op& op)
{
    if (!running_.load()) return;
    current_transfer = &op;
    if (count_in())
        gui_target_.queue([this, &op] {
            if (word(op).load() & shown_bit) return;
            if (visible(op.list.owner())) begin(op);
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
    if (link_ && (word(op).load() & shown_bit)) link_->update_operation(op, op.figures());
}

bool gui_man::run_on_gui_thread(std::function<void()> fn)
{
    if (!running_.load()) return false;
    auto done = std::make_shared<platform::event>(false, false);
    if (!gui_target_.queue([fn = std::move(fn), done] {
            fn();
            done->set();
        }))
        return false;
    return platform::wait_any({ done.get(), &ended_ }, platform::infinite) == 0;
}

void gui_man::remove_transfer(transfer_op& op)
{
    if (!running_.load()) return;
    current_transfer = nullptr;
    word(op).fetch_or(leaving_bit);
    if (count_in()) run_on_gui_thread([this, &op] { end_transfer_here(op); });
    count_out();
}

void gui_man::end_transfer_here(transfer_op& op)
{
    if (!(word(op).fetch_and(~shown_bit) & shown_bit)) return;
    if (link_) link_->end_operation(op);
}

bool gui_man::ask_here(transfer_op& op, ask_mode mode, std::string_view text)
{
    if (!link_ || !visible(op.list.owner())) return false;
    return mode == ask_mode::error ? link_->on_network_fail(op, text) : link_->on_network_cancelled(op);
}

bool gui_man::ask_error_retry(std::string_view text)
{
    transfer_op* op = current_transfer;
    if (!running_.load() || !op) return false;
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

void gui_man::show_network_activity_window() { post_window_message(window_message::show); }

void gui_man::post_window_message(window_message message)
{
    if (!running_.load()) return;
    gui_target_.queue([this, message] { on_window_message(message); });
}

void gui_man::on_window_message(window_message message)
{
    // The window turns reports on while it is shown and off when it is hidden.
    const bool shown = window_ && display_ && link_ && !link_->broken();
    if (message == window_message::hide || (message == window_message::toggle && shown)) {
        if (shown) close_thread_windows();
        return;
    }
    if (attach_to_input_desktop()) link_->show_progress_window();
}

void gui_man::close_thread_windows()
{
    if (link_) link_->close_windows();
}

bool gui_man::attach_to_input_desktop()
{
    if (!link_ || link_->broken()) return false;
    if (!window_) window_ = link_->create_progress_window();
    return window_;
}

bool gui_man::cancel_transfer(std::uint32_t serial)
{
    auto table = drives_->hold_table();
    for (const auto& d : drives_->drives_with_owners()) {
        if (link_ && link_->uid() != 0 && link_->uid() != d.owner_uid) continue;
        transfer_op_list* ops = d.connection->get_op_list();
        if (ops && ops->cancel(serial)) return true;
    }
    return false;
}

void gui_man::enable_display(bool on)
{
    if (on == display_) return;
    display_ = on;
    auto table = drives_->hold_table();
    const auto drives = drives_->drives_with_owners();
    std::vector<std::unique_lock<std::mutex>> lists;
    for (const auto& d : drives)
        lists.push_back(d.connection->get_op_list()->hold());

    // Wait until no call is between its count and its queueing; what they queued runs meanwhile.
    const std::int32_t settled = on ? 0 : display_off_bias;
    if (on)
        in_flight_.fetch_sub(display_off_bias);
    else
        in_flight_.fetch_add(display_off_bias);
    while (in_flight_.load() != settled)
        platform::sleep_ms(1, true);
    platform::sleep_ms(0, true);

    for (std::size_t i = 0; i < drives.size(); ++i) {
        const bool may_see = link_ && (link_->uid() == 0 || link_->uid() == drives[i].owner_uid);
        drives[i].connection->get_op_list()->for_each_held(lists[i], [&](transfer_op& op) {
            const std::uint32_t w = word(op).load();
            if (on && may_see && !(w & (shown_bit | leaving_bit))) {
                begin(op);
            } else if (!on && (w & shown_bit)) {
                word(op).fetch_and(~shown_bit);
                if (link_) link_->end_operation(op);
            }
        });
        lists[i].unlock();
    }
}
