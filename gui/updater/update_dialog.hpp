#pragma once
// CUpdateDlg (template 347) shows the progress of an accepted update's downloads and lets the
// user cancel them. It is the record's progress sink while it lives, closes itself at 100 percent
// or on a failure report (a negative percent), and its destruction tells the updater that it may
// go on. The template's texts stay as they are: c1130 caption, c1142 label, c1141 progress, c2
// Cancel; the bar's images and the background are the program's own named bitmaps.

#include "gui/skin/dialog_base.hpp"

class QProgressBar;
class QPushButton;

namespace updater {

class update_user;

class CUpdateDlg : public CDialogBase {
public:
    static constexpr int template_id = 347;

    CUpdateDlg(update_user* user, QWidget* parent = nullptr);
    ~CUpdateDlg() override;

    // The progress sink; runs on the updater's worker with the record's lock held.
    void OnProgress(int percent);
    // Cancel button and Escape.
    void reject() override;

    QProgressBar* progress() const;
    QAbstractButton* cancel_button() const;

protected:
    void OnInitDialog() override;
    void paintEvent(QPaintEvent* event) override;

private:
    update_user* user_;
};

} // namespace updater
