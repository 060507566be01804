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
#include <deque>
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
    std::uint32_t state = qmgui::state_sending;
    // What an earlier, cut upload of the same file had sent: the row starts there, retrying, and
    // never shows less.
    std::uint64_t carried = 0;
    int percent = 0;  // what the row's bar shows; it never goes back either
    // The user's cancel: none, asked (the row says it is being cancelled until the transfer
    // ends), or answered that the transfer cannot be stopped.
    enum class Cancel { none, asked, cannot } cancel = Cancel::none;
};

// The texts of a row's cancel, in the user's language.
struct CancelTexts {
    std::u16string cancelling = u"Cancelling...";
    std::u16string cannot_stop = u"Cannot be stopped";
    std::u16string cannot_stop_note = u"This upload cannot be stopped: it goes on to its end.";
    std::u16string hint = u"Alt+Delete or the Cancel button cancels this upload.";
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
    // done never goes back; a total of 0 keeps the one known.
    void UpdateOperation(void* operation, std::uint64_t done, std::uint64_t total, std::uint32_t state);
    void EndOperation(void* operation);
    bool OnNetworkFail(void* operation, const char* message);
    bool OnNetworkCancelled(void* operation);

    // From the dialog.
    void SetShowAutomatically(bool on) { show_automatically_ = on; }
    void SetCloseWhenFinished(bool on) { close_when_finished_ = on; }
    bool ShowAutomatically() const { return show_automatically_; }
    bool CloseWhenFinished() const { return close_when_finished_; }
    void OnWindowVisible(bool visible);
    // Alt+Delete on a row, its menu or the Cancel button: the host cancels the operation once; the
    // row stays, marked, until the operation ends.
    void CancelFromRow(void* operation);
    // The host's answer to that cancel (qmgui::cancel_*): a refused cancel leaves the row as it was.
    void OnCancelAnswer(void* operation, std::uint32_t outcome);
    // Whether the row's operation may still be cancelled (an upload not cancelled yet).
    bool CanCancel(void* operation) const;

    const OperationDesc* Find(void* operation) const;
    std::size_t OperationCount() const { return operations_.size(); }
    IProgressView* View() const { return view_.get(); }

    // Whole percent of done over total: 0 for an empty total, never beyond 0..100.
    static int Percent(std::uint64_t done, std::uint64_t total);
    // The progress cell's text, a format taking the percent: "%d%%" (or the state's word) and the
    // bytes done of the total ("%d%%  90.0 / 198 MB").
    std::u16string Label(std::uint64_t done, std::uint64_t total, std::uint32_t state) const;
    // The words of the waiting and retrying states, in the user's language.
    void SetStateWords(std::u16string waiting, std::u16string retrying);
    void SetCancelTexts(CancelTexts texts) { cancel_texts_ = std::move(texts); }
    // A byte count as people read it: "512 B", "1.5 KB", "90.1 MB", "2.00 GB".
    static std::u16string Bytes(std::uint64_t bytes);
    // The File column's text of a path: the file's name first, then the folder it is in.
    static std::u16string RowText(std::u16string_view path);

    // How long, and for how many files, a cut upload's figure is kept for the upload that sends
    // the file again.
    static constexpr std::uint32_t carry_ms = 30000;
    static constexpr std::size_t carry_limit = 16;

private:
    void ShowAndMark(OperationDesc& desc);
    void ShowProgress(void* operation, OperationDesc& desc);

    struct Cut {
        std::u16string name;
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        std::uint32_t tick = 0;
    };
    std::deque<Cut> cut_;
    std::u16string waiting_ = u"Waiting";
    std::u16string retrying_ = u"Retrying";
    CancelTexts cancel_texts_;

    GuiCallbacks callbacks_;
    ViewFactory make_view_;
    std::unique_ptr<IProgressView> view_;
    std::unordered_map<void*, OperationDesc> operations_;
    std::uint64_t next_order_ = 0;
    bool show_automatically_ = false;
    bool close_when_finished_ = false;
};
