#pragma once
// The dialog object of the progress manager on Qt: it owns the window (made and destroyed on the
// manager's word) and the failure pop-up.

#include "progress/progress_dlg.hpp"
#include "progress/progress_view.hpp"
#include "progress/taskbar_notifier.hpp"

#include <QPointer>

class CProgressManager;

class QtProgressView final : public IProgressView {
public:
    explicit QtProgressView(CProgressManager& manager);
    ~QtProgressView() override;

    void* CreateWindow() override;
    void DestroyWindow() override;
    bool HasWindow() const override { return !dialog_.isNull(); }
    bool IsWindowVisible() const override { return dialog_ && dialog_->isVisible(); }
    void ShowWindow() override;
    void InsertRow(void* operation, std::u16string_view name) override;
    void SetRowPercent(void* operation, int percent) override;
    void SetRowLabel(void* operation, std::u16string_view label) override;
    void DeleteRow(void* operation) override;
    void SetRowNote(void* operation, std::u16string_view note) override;
    void StartCloseTimer(int ms) override;
    void KillCloseTimer() override;
    bool ShowFailure(std::u16string_view text) override;
    void DestroyNotifier() override;

    CProgressDlg* Dialog() const { return dialog_; }
    CTaskbarNotifier* Notifier() const { return notifier_; }

private:
    int RowOf(void* operation) const;

    CProgressManager& manager_;
    // Guarded: windows Qt already took down at its end are not deleted twice.
    QPointer<CProgressDlg> dialog_;
    QPointer<CTaskbarNotifier> notifier_;
};
