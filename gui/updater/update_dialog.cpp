#include "gui/updater/update_dialog.hpp"

#include "gui/dialogs/named_bitmaps.hpp"
#include "gui/skin/bitmap_progress.hpp"
#include "gui/updater/update_user.hpp"

#include <QMetaObject>

namespace updater {

CUpdateDlg::CUpdateDlg(update_user* user, QWidget* parent) : CDialogBase(template_id, parent), user_(user)
{
    if (auto* cancel = cancel_button()) connect(cancel, &QAbstractButton::clicked, this, &CUpdateDlg::reject);
    user_->SetProgressSink([this](int percent) { OnProgress(percent); });
}

CUpdateDlg::~CUpdateDlg() { user_->DetachProgressSink(); }

QProgressBar* CUpdateDlg::progress() const { return control<QProgressBar>(1141); }

QAbstractButton* CUpdateDlg::cancel_button() const { return control<QAbstractButton>(2); }

void CUpdateDlg::OnInitDialog()
{
    SetNamedProgressBitmaps(control<CProgressCtrlST>(1141));
    SkinOkCancel(2);
    SkinLabel(1142);
    SkinLabel(1130, true);
}

void CUpdateDlg::paintEvent(QPaintEvent* event)
{
    // The program's own background, not one of the language pack.
    PaintNamedBackground(this);
    CDialogBase::paintEvent(event);
}

void CUpdateDlg::OnProgress(int percent)
{
    // Both go through the GUI thread's event loop; a call queued to a dialog already gone is dropped.
    QMetaObject::invokeMethod(
        this,
        [this, percent] {
            if (auto* bar = progress()) bar->setValue(percent);
            if (percent < 0 || percent == 100) QMetaObject::invokeMethod(this, &QDialog::accept, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void CUpdateDlg::reject()
{
    user_->Cancel();
    QDialog::reject();
}

} // namespace updater
