/*
 * Keeps the progress window's model: a map from operation handle to OperationDesc, plus a short
 * list of recently cut uploads. It drives an IProgressView that shows one row per upload. The view
 * is built lazily by the factory and then outlives each window. CreateWindow therefore rebuilds
 * the rows from the map in the order the operations began. Begin, Update and End keep that map and
 * the rows in step, and the cancel calls move each row through none, asked and cannot. Figures
 * only grow: done, total and the bar's percent never go back.
 */
#include "progress/progress_manager.hpp"

#include "platform/codepage.hpp"
#include "platform/tick.hpp"

#include <algorithm>
#include <cmath>

namespace {

// The delay after an upload ends before timer 0 hides the window, used only when
// close_when_finished_ is on.
constexpr int close_delay_ms = 1000;

// The cell reads its label as a format: a '%' of a word stays one.
std::u16string AsFormat(std::u16string_view word)
{
    // Example: u"100%" becomes u"100%%", which the cell prints back as "100%".
    std::u16string format;
    for (char16_t c : word) {
        if (c == u'%') format += u'%';
        format += c;
    }
    return format;
}

} // namespace

CProgressManager::CProgressManager(const GuiCallbacks& callbacks, ViewFactory make_view)
    : callbacks_(callbacks)
    , make_view_(std::move(make_view))
{
}

CProgressManager::~CProgressManager() = default;

int CProgressManager::Percent(std::uint64_t done, std::uint64_t total)
{
    if (total == 0) return 0;
    // Clamped, then rounded: 1 of 3 gives 33; 250 of 200 gives 100.
    const double percent = std::clamp(double(done) * 100.0 / double(total), 0.0, 100.0);
    return int(std::lround(percent));
}

std::u16string CProgressManager::Bytes(std::uint64_t bytes)
{
    if (bytes < 1024) return platform::utf8_to_utf16(std::to_string(bytes) + " B");
    static constexpr const char* units[] = { "KB", "MB", "GB", "TB" };
    double value = double(bytes) / 1024.0;
    std::size_t unit = 0;
    // The unit steps up at 1000 rather than 1024 so the figure stays within three digits:
    // 1,024,000 bytes gives "0.98 MB" instead of "1000 KB". Beyond TB the figure just grows.
    while (value >= 1000.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    // Precision falls as the figure grows: 1536 bytes gives "1.50 KB", 94,500,000 gives "90.1 MB",
    // and 207,618,048 gives "198 MB".
    std::snprintf(text, sizeof text, value < 10.0 ? "%.2f %s" : value < 100.0 ? "%.1f %s" : "%.0f %s", value,
                  units[unit]);
    return platform::utf8_to_utf16(text);
}

void CProgressManager::SetStateWords(std::u16string waiting, std::u16string retrying)
{
    waiting_ = std::move(waiting);
    retrying_ = std::move(retrying);
}

std::u16string CProgressManager::Label(std::uint64_t done, std::uint64_t total, std::uint32_t state) const
{
    std::u16string word = u"%d%%";
    // A waiting or retrying row shows its word in place of the percent placeholder, escaped so
    // that a '%' in the word survives.
    if (state == qmgui::state_waiting || state == qmgui::state_retrying)
        word = AsFormat(state == qmgui::state_waiting ? waiting_ : retrying_);
    if (total == 0) return word;
    // "90.0 / 198 MB": the unit once when both figures share it, so the cell keeps its width.
    std::u16string d = Bytes(done);
    const std::u16string t = Bytes(total);
    // The unit includes its leading space. Bytes always puts a space before the unit, so rfind
    // always finds one.
    const auto unit = [](const std::u16string& s) { return s.substr(s.rfind(u' ')); };
    // Example: "90.1 MB" and "198 MB" give "%d%%  90.1 / 198 MB".
    if (unit(d) == unit(t)) d.erase(d.rfind(u' '));
    return word + u"  " + d + u" / " + t;
}

std::u16string CProgressManager::RowText(std::u16string_view path)
{
    const auto slash = path.find_last_of(u'/');
    // A path with no slash, or ending in one, is shown as it is.
    if (slash == std::u16string_view::npos || slash + 1 == path.size()) return std::u16string(path);
    // A file at the root keeps "/" as its folder: "/a.txt" gives "a.txt  —  /".
    const std::u16string_view folder = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
    return std::u16string(path.substr(slash + 1)) + u"  \u2014  " + std::u16string(folder);
}

void* CProgressManager::CreateWindow()
{
    if (!view_) view_ = make_view_(*this);
    // Any old window and failure pop-up go first, so the new window starts with no rows.
    if (view_->HasWindow()) view_->DestroyWindow();
    view_->DestroyNotifier();
    void* window = view_->CreateWindow();
    if (!window) return nullptr;
    std::vector<std::pair<void*, OperationDesc*>> uploads;
    for (auto& [operation, desc] : operations_)
        if (desc.kind == qmgui::item_upload) uploads.emplace_back(operation, &desc);
    // The map's iteration order is unspecified; `order` restores the order the operations began
    // in.
    std::sort(uploads.begin(), uploads.end(), [](auto& a, auto& b) { return a.second->order < b.second->order; });
    for (auto& [operation, desc] : uploads) {
        view_->InsertRow(operation, desc->name);
        // A row that has not started, is sending and has no cancel shows only the hint. Any other
        // row gets its full figures and label.
        if (desc->done > 0 || desc->state != qmgui::state_sending || desc->cancel != OperationDesc::Cancel::none)
            ShowProgress(operation, *desc);
        else
            view_->SetRowNote(operation, cancel_texts_.hint);
    }
    return window;
}

void CProgressManager::DestroyWindow()
{
    if (!view_) return;
    view_->DestroyWindow();
    // The view and the operations stay, so a later CreateWindow brings the rows back.
    view_->DestroyNotifier();
}

void CProgressManager::ShowWindow()
{
    if (view_ && view_->HasWindow()) view_->ShowWindow();
}

void CProgressManager::BeginOperation(void* operation, std::uint32_t kind, std::u16string_view name,
                                      std::uint64_t total)
{
    // Nothing is recorded before the first view exists, so operations begun earlier never get a
    // row.
    if (!view_) return;
    OperationDesc desc;
    desc.kind = kind;
    desc.name = name;
    desc.total = total;
    desc.start_tick = platform::tick_count();
    desc.order = next_order_++;
    if (kind == qmgui::item_upload) {
        // The same file sent again right after its upload was cut: the row goes on from there.
        const std::uint32_t now = platform::tick_count();
        // Entries are pushed in time order, so pruning from the front stops at the first young
        // one. The unsigned subtraction stays right across a wrap of the tick counter.
        while (!cut_.empty() && now - cut_.front().tick > carry_ms)
            cut_.pop_front();
        for (auto it = cut_.begin(); it != cut_.end(); ++it)
            if (it->name == name && (total == 0 || it->total == total)) {
                desc.carried = desc.done = it->done;
                desc.state = qmgui::state_retrying;
                cut_.erase(it);
                break;
            }
    }
    // A handle the host reuses replaces the old entry and its row.
    if (operations_.erase(operation) != 0) view_->DeleteRow(operation);
    auto& stored = operations_.emplace(operation, std::move(desc)).first->second;
    // Other kinds are tracked in the map but get no row.
    if (kind != qmgui::item_upload) return;
    view_->InsertRow(operation, name);
    if (stored.carried)
        ShowProgress(operation, stored);
    else
        view_->SetRowNote(operation, cancel_texts_.hint);
    // A new upload stops a pending hide that an earlier EndOperation started.
    if (close_when_finished_) view_->KillCloseTimer();
}

void CProgressManager::ShowAndMark(OperationDesc& desc)
{
    // Marks the operation so the window is shown for it at most once. Once the user hides the
    // window, that operation's updates no longer reopen it.
    desc.auto_shown = true;
    if (!view_->HasWindow()) CreateWindow();
    view_->ShowWindow();
}

void CProgressManager::UpdateOperation(void* operation, std::uint64_t done)
{
    UpdateOperation(operation, done, 0, qmgui::state_sending);
}

void CProgressManager::UpdateOperation(void* operation, std::uint64_t done, std::uint64_t total, std::uint32_t state)
{
    auto it = operations_.find(operation);
    if (it == operations_.end() || !view_) return;
    OperationDesc& desc = it->second;
    if (!view_->HasWindow() || !view_->IsWindowVisible()) {
        // While the window is hidden, updates that do not show it return here, so their figures
        // are not recorded.
        if (!show_automatically_ || desc.auto_shown) return;
        ShowAndMark(desc);
    }
    desc.done = std::max(desc.done, done);
    desc.total = std::max(desc.total, total);
    // Progress below what the cut upload had sent counts as retrying. Example: carried 40 MB,
    // report 10 MB: the state is retrying and done stays 40 MB.
    desc.state = done < desc.carried ? qmgui::state_retrying : state;
    if (desc.kind != qmgui::item_upload) return;
    if (!desc.auto_shown && show_automatically_) ShowAndMark(desc);
    ShowProgress(operation, desc);
    if (close_when_finished_) view_->KillCloseTimer();
}

void CProgressManager::ShowProgress(void* operation, OperationDesc& desc)
{
    // A file still being written grows faster than its upload at times: the bar holds its place
    // while the bytes beside it tell how far the file has grown.
    desc.percent = std::max(desc.percent, Percent(desc.done, desc.total));
    // Because `percent` only grows, the bar can lag the label when the total grows: 50 of 100
    // shows 50%, and then 60 of 200 still shows 50% while the label reads 60 / 200.
    view_->SetRowPercent(operation, desc.percent);
    // A cancelled row says so in place of its figures, which would not fit beside the word.
    switch (desc.cancel) {
    case OperationDesc::Cancel::none:
        view_->SetRowLabel(operation, Label(desc.done, desc.total, desc.state));
        view_->SetRowNote(operation, cancel_texts_.hint);
        break;
    case OperationDesc::Cancel::asked:
        view_->SetRowLabel(operation, AsFormat(cancel_texts_.cancelling));
        view_->SetRowNote(operation, cancel_texts_.cancelling);
        break;
    case OperationDesc::Cancel::cannot:
        view_->SetRowLabel(operation, AsFormat(cancel_texts_.cannot_stop));
        view_->SetRowNote(operation, cancel_texts_.cannot_stop_note);
        break;
    }
}

void CProgressManager::EndOperation(void* operation)
{
    auto it = operations_.find(operation);
    if (it == operations_.end()) return;
    const OperationDesc& desc = it->second;
    // An upload cut short: the file may go up again at once, its row then goes on from here. One
    // its user cancelled starts afresh if it goes up again.
    if (desc.kind == qmgui::item_upload && desc.done > 0 && desc.done < desc.total &&
        desc.cancel == OperationDesc::Cancel::none) {
        // At most 16 cuts are kept; the oldest makes room.
        if (cut_.size() >= carry_limit) cut_.pop_front();
        cut_.push_back(Cut { desc.name, desc.done, desc.total, platform::tick_count() });
    }
    if (view_ && it->second.kind == qmgui::item_upload) {
        // The window is rebuilt, rows included, when it is gone. The row is then deleted from a
        // real window, and timer 0 has a window to hide.
        if (!view_->HasWindow()) CreateWindow();
        view_->DeleteRow(operation);
        if (close_when_finished_) view_->StartCloseTimer(close_delay_ms);
    }
    // Erased last because `desc` refers into the map entry.
    operations_.erase(operation);
}

bool CProgressManager::OnNetworkFail(void*, const char* message)
{
    const char* text = message ? message : "";
    if (callbacks_.WriteLog) callbacks_.WriteLog("OnNetworkFail: %s\r\n", text);
    // The failure is logged either way, but the pop-up appears only when the host says a window
    // may be shown.
    if (!callbacks_.AttachToInputDesktop || !callbacks_.AttachToInputDesktop()) return false;
    if (!view_) view_ = make_view_(*this);
    view_->ShowFailure(platform::utf8_to_utf16(text));
    // The service never retries on the user's behalf.
    return false;
}

bool CProgressManager::OnNetworkCancelled(void*) { return false; }

void CProgressManager::OnWindowVisible(bool visible)
{
    // Reports run only while the window is visible.
    if (callbacks_.EnableProgressReports) callbacks_.EnableProgressReports(visible);
}

void CProgressManager::CancelFromRow(void* operation)
{
    // CanCancel also proves the entry exists, so the `at` below cannot throw, and a row can be
    // cancelled only once.
    if (!CanCancel(operation)) return;
    OperationDesc& desc = operations_.at(operation);
    // Marked before the callback, so the row reads as cancelling even though the callback's answer
    // is ignored.
    desc.cancel = OperationDesc::Cancel::asked;
    if (callbacks_.CancelOperation) callbacks_.CancelOperation(operation);
    if (view_) ShowProgress(operation, desc);
}

void CProgressManager::OnCancelAnswer(void* operation, std::uint32_t outcome)
{
    auto it = operations_.find(operation);
    // Answers are ignored for unknown operations and for rows with no cancel outstanding.
    if (it == operations_.end() || it->second.cancel == OperationDesc::Cancel::none) return;
    OperationDesc& desc = it->second;
    // Refused returns the row to none, so it can be cancelled again. Runs-to-end gives cannot.
    // Stopping, or any other value, keeps asked.
    desc.cancel = outcome == qmgui::cancel_refused       ? OperationDesc::Cancel::none
                  : outcome == qmgui::cancel_runs_to_end ? OperationDesc::Cancel::cannot
                                                         : OperationDesc::Cancel::asked;
    if (view_ && desc.kind == qmgui::item_upload) ShowProgress(operation, desc);
}

bool CProgressManager::CanCancel(void* operation) const
{
    const OperationDesc* desc = Find(operation);
    return desc && desc->kind == qmgui::item_upload && desc->cancel == OperationDesc::Cancel::none;
}

const OperationDesc* CProgressManager::Find(void* operation) const
{
    auto it = operations_.find(operation);
    return it == operations_.end() ? nullptr : &it->second;
}
