#pragma once
// The progress window's state: the operations the host announced (by handle), the two check-box
// flags, and the window that shows the uploads among them. Every call comes on the GUI thread.

#include "progress/qmgui_api.hpp"
#include "progress/progress_view.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct OperationDesc {
    std::uint32_t kind = 0;
    std::u16string name;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::uint32_t start_tick = 0;
    bool auto_shown = false;
    std::uint64_t order = 0;  // rows of a new window follow the order operations began in
};

class CProgressManager {
public:
    using ViewFactory = std::function<std::unique_ptr<IProgressView>(CProgressManager&)>;

    CProgressManager(const GuiCallbacks& callbacks, ViewFactory make_view);
    ~CProgressManager();
    CProgressManager(const CProgressManager&) = delete;
    CProgressManager& operator=(const CProgressManager&) = delete;

    // The operations of the table, in its order.
    void* CreateWindow();
    void DestroyWindow();
    void ShowWindow();
    void BeginOperation(void* operation, std::uint32_t kind, std::u16string_view name, std::uint64_t total);
    void UpdateOperation(void* operation, std::uint64_t done);
    void EndOperation(void* operation);
    bool OnNetworkFail(void* operation, const char* message);
    bool OnNetworkCancelled(void* operation);

    // From the dialog.
    void SetShowAutomatically(bool on) { show_automatically_ = on; }
    void SetCloseWhenFinished(bool on) { close_when_finished_ = on; }
    bool ShowAutomatically() const { return show_automatically_; }
    bool CloseWhenFinished() const { return close_when_finished_; }
    void OnWindowVisible(bool visible);
    // Alt+Delete on a row: the host cancels the operation; the row goes at once.
    void CancelFromRow(void* operation);

    const OperationDesc* Find(void* operation) const;
    std::size_t OperationCount() const { return operations_.size(); }
    IProgressView* View() const { return view_.get(); }

    // Whole percent of done over total: 0 for an empty total, never beyond 0..100.
    static int Percent(std::uint64_t done, std::uint64_t total);

private:
    void ShowAndMark(OperationDesc& desc);

    GuiCallbacks callbacks_;
    ViewFactory make_view_;
    std::unique_ptr<IProgressView> view_;
    std::unordered_map<void*, OperationDesc> operations_;
    std::uint64_t next_order_ = 0;
    bool show_automatically_ = false;
    bool close_when_finished_ = false;
};
