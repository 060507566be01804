/*
 * Implements the progress manager's view interface with a CProgressDlg window and a
 * CTaskbarNotifier pop-up. Each row stores its operation pointer as the list item's data, and
 * every row call finds its row through RowOf. Calls made with no window, or for an operation
 * without a row, therefore do nothing. The pop-up is made on the first failure and reused after
 * that, and both windows are held in QPointers and torn down through Dispose.
 */
#include "progress/qt_progress_view.hpp"

#include "progress/progress_manager.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

namespace {

QString ToQString(std::u16string_view text) { return QString::fromUtf16(text.data(), qsizetype(text.size())); }

// Windows are only taken down while Qt still runs; at the process's end Qt has taken them.
template<class T>
void Dispose(QPointer<T>& window)
{
    if (window && QCoreApplication::instance()) delete window.data();
    window.clear();
}

} // namespace

QtProgressView::QtProgressView(CProgressManager& manager)
    : manager_(manager)
{
}

QtProgressView::~QtProgressView()
{
    DestroyWindow();
    DestroyNotifier();
}

void* QtProgressView::CreateWindow()
{
    // A second call replaces the dialog: the old one is flagged and deleted first, so this view
    // holds at most one dialog.
    DestroyWindow();
    dialog_ = new CProgressDlg(manager_);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        // The right and bottom edges meet the work area's: a 1920x1040 area at the origin and a
        // 400x300 dialog put it at (1520, 740).
        dialog_->move(area.x() + area.width() - dialog_->width(), area.y() + area.height() - dialog_->height());
    }
    return dialog_.data();
}

void QtProgressView::DestroyWindow()
{
    if (dialog_) dialog_->SetDestroying();
    Dispose(dialog_);
}

void QtProgressView::ShowWindow()
{
    if (dialog_) dialog_->show();
}

int QtProgressView::RowOf(void* operation) const
{
    // -1 means there is no dialog or no row with this pointer; callers check row >= 0 before
    // touching dialog_, which RowOf has then shown to exist.
    return dialog_ ? dialog_->List().FindItemByData(reinterpret_cast<std::uintptr_t>(operation)) : -1;
}

void QtProgressView::InsertRow(void* operation, std::u16string_view name)
{
    if (!dialog_) return;
    CXListCtrl& list = dialog_->List();
    // The name is what the user looks for; the tooltip keeps the whole path.
    const QString text = ToQString(CProgressManager::RowText(name));
    const int row = list.InsertItem(list.GetItemCount(), text);
    if (row < 0) return;
    list.SetItemData(row, reinterpret_cast<std::uintptr_t>(operation));
    list.SetCellTooltip(row, 0, ToQString(name));
    list.SetCellProgress(row, 1, true);
}

void QtProgressView::SetRowPercent(void* operation, int percent)
{
    const int row = RowOf(operation);
    if (row >= 0) dialog_->List().SetCellPercent(row, 1, percent);
}

void QtProgressView::SetRowLabel(void* operation, std::u16string_view label)
{
    const int row = RowOf(operation);
    if (row >= 0) dialog_->List().SetCellProgressMessage(row, 1, ToQString(label));
}

void QtProgressView::DeleteRow(void* operation)
{
    const int row = RowOf(operation);
    if (row >= 0) dialog_->List().DeleteItem(row);
    if (dialog_) dialog_->RefreshCancel();
}

void QtProgressView::SetRowNote(void* operation, std::u16string_view note)
{
    const int row = RowOf(operation);
    if (row >= 0) dialog_->List().SetCellTooltip(row, 1, ToQString(note));
    if (dialog_) dialog_->RefreshCancel();
}

void QtProgressView::StartCloseTimer(int ms)
{
    if (dialog_) dialog_->CloseTimer().start(ms);
}

void QtProgressView::KillCloseTimer()
{
    if (dialog_) dialog_->CloseTimer().stop();
}

bool QtProgressView::ShowFailure(std::u16string_view text)
{
    if (!notifier_) {
        notifier_ = new CTaskbarNotifier;
        // A skin that fails to load disposes the new notifier and returns false, so the next
        // failure starts over.
        if (!notifier_->SetSkin(QPixmap(QStringLiteral(":/qmgui/IDB_BG_POPUP.png")))) {
            Dispose(notifier_);
            return false;
        }
        notifier_->SetTextFont(QStringLiteral("Arial"), 90, false, true);
        notifier_->SetTextColor(Qt::black, QColor(0, 0, 200));
        const QSize skin = notifier_->size();
        // QRect's two-point form includes its bottom-right point, hence the -1: a 200x120 skin
        // gives text from (10, 40) to (189, 94).
        notifier_->SetTextRect(QRect(QPoint(10, 40), QPoint(skin.width() - 10 - 1, skin.height() - 25 - 1)));
    }
    notifier_->Show(ToQString(text), 500, 3000, 500, 1);
    return true;
}

void QtProgressView::DestroyNotifier() { Dispose(notifier_); }
