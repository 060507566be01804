#include "gui/updater/update_dialog.hpp"

#include "gui/updater/update_user.hpp"

#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace updater {

CUpdateDlg::CUpdateDlg(update_user* user, QWidget* parent)
    : QDialog(parent), user_(user), cancel_(new QPushButton(this)), progress_(new QProgressBar(this)),
      label_(new QLabel(this)), caption_(new QLabel(this))
{
    cancel_->setObjectName("c2");
    progress_->setObjectName("c1141");
    label_->setObjectName("c1142");
    caption_->setObjectName("c1130");
    progress_->setRange(0, 100);
    progress_->setValue(0);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(caption_);
    layout->addWidget(label_);
    layout->addWidget(progress_);
    layout->addWidget(cancel_);
    connect(cancel_, &QPushButton::clicked, this, &CUpdateDlg::reject);

    user_->SetProgressSink([this](int percent) { OnProgress(percent); });
}

CUpdateDlg::~CUpdateDlg() { user_->DetachProgressSink(); }

void CUpdateDlg::OnProgress(int percent)
{
    // Both go through the GUI thread's event loop; a call queued to a dialog already gone is dropped.
    QMetaObject::invokeMethod(
        this,
        [this, percent] {
            progress_->setValue(percent);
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
