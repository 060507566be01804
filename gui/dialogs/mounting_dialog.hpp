#pragma once
// CMountingDlg (template 348) shows the progress of a mount and runs the owner's mount thread.
// The owner sets the thread procedure before running the dialog modally; the dialog starts it
// once when it is first shown. The mount thread reports with SetProgress and, when the mount is
// done, the owner closes the dialog with PostClose. Escape and closing the window do nothing, so
// progress always has a dialog to go to while the mount runs.

#include "gui/skin/dialog_base.hpp"

#include <functional>
#include <string_view>
#include <thread>

class CMountingDlg : public CDialogBase {
public:
    static constexpr int template_id = 348;

    explicit CMountingDlg(QWidget* parent = nullptr);
    // Waits for the thread it started; the thread's last act is the done message that closes the
    // dialog, so the wait is short.
    ~CMountingDlg() override;

    void SetThreadProc(std::function<void()> proc);

    // From any thread: the bar's position and the phrase below it, delivered in this order
    // through the GUI thread's event loop.
    void SetProgress(int percent, std::u16string_view phrase);
    // From any thread: ends the modal run with Rejected (the owner's IDCANCEL).
    void PostClose();

    void reject() override;

protected:
    void OnInitDialog() override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::function<void()> m_pThreadProc;
    std::thread m_thread;
};
