#pragma once
// CUpdateDlg shows the progress of an accepted update's downloads and lets the user cancel them.
// It is the record's progress sink while it lives, closes itself at 100 percent or on a failure
// report (a negative percent), and its destruction tells the updater that it may go on.
// Controls carry the template's numbers as object names: c2 Cancel, c1141 progress, c1142 and
// c1130 labels.

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

namespace updater {

class update_user;

class CUpdateDlg : public QDialog {
public:
    CUpdateDlg(update_user* user, QWidget* parent = nullptr);
    ~CUpdateDlg() override;

    // The progress sink; runs on the updater's worker with the record's lock held.
    void OnProgress(int percent);
    // Cancel button and Escape.
    void reject() override;

    QProgressBar* progress() const { return progress_; }
    QPushButton* cancel_button() const { return cancel_; }

private:
    update_user* user_;
    QPushButton* cancel_;
    QProgressBar* progress_;
    QLabel* label_;
    QLabel* caption_;
};

} // namespace updater
