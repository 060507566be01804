/*
 * Builds the fixed-size progress dialog with its controls placed in dialog units, and links each
 * control to the manager. The Cancel button, the row's menu action and Alt+Delete all go through
 * CancelSelected, which acts on the row at the selection mark. RefreshCancel then enables or
 * disables the button and the action together according to CanCancel. Show and hide events report
 * visibility to the manager unless SetDestroying was called. Left-button drags on the body move
 * the window.
 */
#include "progress/progress_dlg.hpp"

#include "desktop/lang_pack.hpp"
#include "progress/progress_manager.hpp"
#include "progress/progress_texts.hpp"

#include <QAction>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>

namespace {

// The window's layout in dialog units of an 8-point dialog font (4 x 8 units per 6 x 13 pixels).
QRect FromDialogUnits(int x, int y, int w, int h)
{
    // Integer division truncates: 332 x 93 units give 498 x 151 pixels, since 93 * 13 / 8 is 151.
    return QRect(x * 6 / 4, y * 13 / 8, w * 6 / 4, h * 13 / 8);
}

} // namespace

CProgressDlg::CProgressDlg(CProgressManager& manager)
    : QDialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint)
    , manager_(manager)
{
    // Object names follow the id_ constants as "c<id>", for example c1015 for id_cancel.
    setObjectName("IDD_PROGRESS_DLG");
    setWindowTitle(lang::text(progress_texts::title));
    setWindowIcon(QIcon(QStringLiteral(":/qmgui/IDI_ICON_QM.png")));
    // The check boxes one above the other leave room for the Cancel button beside Close.
    setFixedSize(FromDialogUnits(0, 0, 332, 93).size());

    auto* close = new QPushButton(lang::text(progress_texts::close), this);
    close->setObjectName("c1");
    close->setGeometry(FromDialogUnits(275, 66, 50, 14));
    // Enter presses Close, whose accept only hides the dialog and so reaches hideEvent.
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);

    list_ = new CXListCtrl(this);
    list_->setObjectName("c1012");
    list_->setGeometry(FromDialogUnits(7, 7, 318, 55));
    // Routes the list's key presses through eventFilter, for Alt+Delete.
    list_->installEventFilter(this);

    cancel_ = new QPushButton(lang::text(progress_texts::cancel_button), this);
    cancel_->setObjectName("c1015");
    cancel_->setGeometry(FromDialogUnits(189, 66, 80, 14));
    // Without autoDefault the Cancel button does not become the default while focused, so Enter
    // never cancels.
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &CProgressDlg::CancelSelected);
    // The row's menu holds the same command.
    auto* cancel_item = new QAction(lang::text(progress_texts::cancel_menu), list_);
    cancel_item->setObjectName("cancel_upload");
    connect(cancel_item, &QAction::triggered, this, &CProgressDlg::CancelSelected);
    list_->addAction(cancel_item);
    list_->setContextMenuPolicy(Qt::ActionsContextMenu);
    // Both signals are connected so the Cancel state follows both the current item and the
    // selection.
    connect(list_, &QTreeWidget::currentItemChanged, this, &CProgressDlg::RefreshCancel);
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &CProgressDlg::RefreshCancel);

    auto* show_automatically = new QCheckBox(lang::text(progress_texts::show_automatically), this);
    show_automatically->setObjectName("c1013");
    show_automatically->setGeometry(FromDialogUnits(7, 65, 178, 10));
    // The box is checked before the signal is connected, so loading the state does not call the
    // manager's setter.
    show_automatically->setChecked(manager.ShowAutomatically());
    connect(show_automatically, &QCheckBox::toggled, this, [this](bool on) { manager_.SetShowAutomatically(on); });

    auto* close_when_finished = new QCheckBox(lang::text(progress_texts::close_when_finished), this);
    close_when_finished->setObjectName("c1014");
    close_when_finished->setGeometry(FromDialogUnits(7, 77, 178, 10));
    close_when_finished->setChecked(manager.CloseWhenFinished());
    connect(close_when_finished, &QCheckBox::toggled, this, [this](bool on) { manager_.SetCloseWhenFinished(on); });

    list_->InsertColumn(0, lang::text(progress_texts::file_column), Qt::AlignHCenter, 300);
    list_->InsertColumn(1, lang::text(progress_texts::progress_column), Qt::AlignHCenter, 160);

    close_timer_.setSingleShot(true);
    connect(&close_timer_, &QTimer::timeout, this, [this] { hide(); });
    // Nothing is selected yet, so this disables the Cancel button and the menu action.
    RefreshCancel();
}

void* CProgressDlg::SelectedOperation() const
{
    // Item data holds the operation pointer as an integer; -1 means no row is marked.
    const int row = list_->GetSelectionMark();
    return row == -1 ? nullptr : reinterpret_cast<void*>(list_->GetItemData(row));
}

void CProgressDlg::RefreshCancel()
{
    void* operation = SelectedOperation();
    const bool may = operation && manager_.CanCancel(operation);
    cancel_->setEnabled(may);
    for (QAction* item : list_->actions())
        item->setEnabled(may);
}

void CProgressDlg::CancelSelected()
{
    // The state is refreshed even when nothing was cancelled, because CanCancel may have changed.
    if (void* operation = SelectedOperation()) manager_.CancelFromRow(operation);
    RefreshCancel();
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
    // Reports the window as hidden even while it is being destroyed; the hide that follows reports
    // it again unless destroying_ is set.
    manager_.OnWindowVisible(false);
    QDialog::closeEvent(event);
}

void CProgressDlg::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        dragging_ = true;
        // Stores the cursor's offset from the window corner. Window at (100,50) and a press at
        // (130,60) give (30,10), so the cursor at (230,160) later moves the window to (200,150).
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
        // Acts only with Alt held and a row selected; any other key press is passed on.
        if (key->key() == Qt::Key_Delete && (key->modifiers() & Qt::AltModifier) && SelectedOperation()) {
            CancelSelected();
            // Returning true consumes the key, so the list does not handle Delete itself.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
