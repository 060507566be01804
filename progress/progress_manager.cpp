#include "progress/progress_manager.hpp"

#include "platform/codepage.hpp"
#include "platform/tick.hpp"

#include <algorithm>
#include <cmath>

namespace {

constexpr int close_delay_ms = 1000;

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
    const double percent = std::clamp(double(done) * 100.0 / double(total), 0.0, 100.0);
    return int(std::lround(percent));
}

void* CProgressManager::CreateWindow()
{
    if (!view_) view_ = make_view_(*this);
    if (view_->HasWindow()) view_->DestroyWindow();
    view_->DestroyNotifier();
    void* window = view_->CreateWindow();
    if (!window) return nullptr;
    std::vector<std::pair<void*, const OperationDesc*>> uploads;
    for (const auto& [operation, desc] : operations_)
        if (desc.kind == qmgui::item_upload) uploads.emplace_back(operation, &desc);
    std::sort(uploads.begin(), uploads.end(), [](auto& a, auto& b) { return a.second->order < b.second->order; });
    for (const auto& [operation, desc] : uploads)
        view_->InsertRow(operation, desc->name);
    return window;
}

void CProgressManager::DestroyWindow()
{
    if (!view_) return;
    view_->DestroyWindow();
    view_->DestroyNotifier();
}

void CProgressManager::ShowWindow()
{
    if (view_ && view_->HasWindow()) view_->ShowWindow();
}

void CProgressManager::BeginOperation(void* operation, std::uint32_t kind, std::u16string_view name,
                                      std::uint64_t total)
{
    if (!view_) return;
    OperationDesc desc;
    desc.kind = kind;
    desc.name = name;
    desc.total = total;
    desc.start_tick = platform::tick_count();
    desc.order = next_order_++;
    // A handle the host reuses replaces the old entry and its row.
    if (operations_.erase(operation) != 0) view_->DeleteRow(operation);
    operations_.emplace(operation, std::move(desc));
    if (kind != qmgui::item_upload) return;
    view_->InsertRow(operation, name);
    if (close_when_finished_) view_->KillCloseTimer();
}

void CProgressManager::ShowAndMark(OperationDesc& desc)
{
    desc.auto_shown = true;
    if (!view_->HasWindow()) CreateWindow();
    view_->ShowWindow();
}

void CProgressManager::UpdateOperation(void* operation, std::uint64_t done)
{
    auto it = operations_.find(operation);
    if (it == operations_.end() || !view_) return;
    OperationDesc& desc = it->second;
    if (!view_->HasWindow() || !view_->IsWindowVisible()) {
        if (!show_automatically_ || desc.auto_shown) return;
        ShowAndMark(desc);
    }
    desc.done = done;
    if (desc.kind != qmgui::item_upload) return;
    if (!desc.auto_shown && show_automatically_) ShowAndMark(desc);
    view_->SetRowPercent(operation, Percent(done, desc.total));
    if (close_when_finished_) view_->KillCloseTimer();
}

void CProgressManager::EndOperation(void* operation)
{
    auto it = operations_.find(operation);
    if (it == operations_.end()) return;
    if (view_ && it->second.kind == qmgui::item_upload) {
        if (!view_->HasWindow()) CreateWindow();
        view_->DeleteRow(operation);
        if (close_when_finished_) view_->StartCloseTimer(close_delay_ms);
    }
    operations_.erase(operation);
}

bool CProgressManager::OnNetworkFail(void*, const char* message)
{
    const char* text = message ? message : "";
    if (callbacks_.WriteLog) callbacks_.WriteLog("OnNetworkFail: %s\r\n", text);
    if (!callbacks_.AttachToInputDesktop || !callbacks_.AttachToInputDesktop()) return false;
    if (!view_) view_ = make_view_(*this);
    view_->ShowFailure(platform::utf8_to_utf16(text));
    // The service never retries on the user's behalf.
    return false;
}

bool CProgressManager::OnNetworkCancelled(void*) { return false; }

void CProgressManager::OnWindowVisible(bool visible)
{
    if (callbacks_.EnableProgressReports) callbacks_.EnableProgressReports(visible);
}

void CProgressManager::CancelFromRow(void* operation)
{
    if (callbacks_.CancelOperation) callbacks_.CancelOperation(operation);
    if (view_) view_->DeleteRow(operation);
}

const OperationDesc* CProgressManager::Find(void* operation) const
{
    auto it = operations_.find(operation);
    return it == operations_.end() ? nullptr : &it->second;
}
