#include "progress/progress_dlg.hpp"

#include "desktop/lang_pack.hpp"
#include "progress/progress_manager.hpp"
#include "progress/progress_texts.hpp"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>

namespace {

// The window's layout in dialog units of an 8-point dialog font (4 x 8 units per 6 x 13 pixels).
QRect FromDialogUnits(int x, int y, int w, int h)
{
    return QRect(x * 6 / 4, y * 13 / 8, w * 6 / 4, h * 13 / 8);
}

} // namespace

CProgressDlg::CProgressDlg(CProgressManager& manager)
    : QDialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint)
    , manager_(manager)
{
    setObjectName("IDD_PROGRESS_DLG");
    setWindowTitle(lang::text(progress_texts::title));
    setWindowIcon(QIcon(QStringLiteral(":/qmgui/IDI_ICON_QM.png")));
    setFixedSize(FromDialogUnits(0, 0, 332, 87).size());

    auto* close = new QPushButton(lang::text(progress_texts::close), this);
    close->setObjectName("c1");
    close->setGeometry(FromDialogUnits(275, 66, 50, 14));
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);

    list_ = new CXListCtrl(this);
    list_->setObjectName("c1012");
    list_->setGeometry(FromDialogUnits(7, 7, 318, 55));
    list_->installEventFilter(this);

    auto* show_automatically = new QCheckBox(lang::text(progress_texts::show_automatically), this);
    show_automatically->setObjectName("c1013");
    show_automatically->setGeometry(FromDialogUnits(7, 67, 116, 10));
    show_automatically->setChecked(manager.ShowAutomatically());
    connect(show_automatically, &QCheckBox::toggled, this, [this](bool on) { manager_.SetShowAutomatically(on); });

    auto* close_when_finished = new QCheckBox(lang::text(progress_texts::close_when_finished), this);
    close_when_finished->setObjectName("c1014");
    close_when_finished->setGeometry(FromDialogUnits(132, 67, 136, 10));
    close_when_finished->setChecked(manager.CloseWhenFinished());
    connect(close_when_finished, &QCheckBox::toggled, this, [this](bool on) { manager_.SetCloseWhenFinished(on); });

    list_->InsertColumn(0, lang::text(progress_texts::file_column), Qt::AlignHCenter, 300);
    list_->InsertColumn(1, lang::text(progress_texts::progress_column), Qt::AlignHCenter, 160);

    close_timer_.setSingleShot(true);
    connect(&close_timer_, &QTimer::timeout, this, [this] { hide(); });
}

void CProgressDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!destroying_) manager_.OnWindowVisible(true);
}

void CProgressDlg::hideEvent(QHideEvent* event)
{
    QDialog::hideEvent(event);
    if (!destroying_) manager_.OnWindowVisible(false);
}

void CProgressDlg::closeEvent(QCloseEvent* event)
{
    manager_.OnWindowVisible(false);
    QDialog::closeEvent(event);
}

void CProgressDlg::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        dragging_ = true;
        drag_from_ = event->globalPosition().toPoint() - pos();
    }
    QDialog::mousePressEvent(event);
}

void CProgressDlg::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging_ && (event->buttons() & Qt::LeftButton))
        move(event->globalPosition().toPoint() - drag_from_);
    else
        dragging_ = false;
    QDialog::mouseMoveEvent(event);
}

bool CProgressDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const int row = list_->GetSelectionMark();
        if (key->key() == Qt::Key_Delete && (key->modifiers() & Qt::AltModifier) && row != -1) {
            manager_.CancelFromRow(reinterpret_cast<void*>(list_->GetItemData(row)));
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
