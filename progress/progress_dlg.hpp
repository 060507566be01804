#pragma once
// The progress window: the list of running uploads, a close button and the two check boxes that
// set the manager's flags. Shown and hidden it turns the host's progress reports on and off; it
// hides itself when timer 0 fires; it is dragged by its body. The selected row is cancelled by
// Alt+Delete, by its Cancel button and by the row's menu.

#include "progress/xlist_ctrl.hpp"

#include <QCheckBox>
#include <QDialog>
#include <QPoint>
#include <QPushButton>
#include <QTimer>

class CProgressManager;

class CProgressDlg : public QDialog {
    Q_OBJECT
public:
    explicit CProgressDlg(CProgressManager& manager);

    // Controls of the window, named "c<id>" as well.
    static constexpr int id_close = 1;
    static constexpr int id_list = 1012;
    static constexpr int id_show_automatically = 1013;
    static constexpr int id_close_when_finished = 1014;
    static constexpr int id_cancel = 1015;

    CXListCtrl& List() { return *list_; }
    QTimer& CloseTimer() { return close_timer_; }
    // Set before the window goes, which tells the host nothing.
    void SetDestroying() { destroying_ = true; }
    // The Cancel button is enabled while the selected row may be cancelled.
    void RefreshCancel();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The selected row's operation, or null.
    void* SelectedOperation() const;
    void CancelSelected();
    void ShowRowMenu(const QPoint& at);

    CProgressManager& manager_;
    CXListCtrl* list_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QTimer close_timer_;
    QPoint drag_from_;
    bool dragging_ = false;
    bool destroying_ = false;
};
