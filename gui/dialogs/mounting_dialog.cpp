/*
 * Runs the owner's mount procedure on its own thread while the dialog is modal. Widget updates
 * from that thread are queued onto the GUI thread with invokeMethod. The user cannot dismiss the
 * dialog, because reject and closeEvent do nothing. The destructor joins the thread.
 */
#include "gui/dialogs/mounting_dialog.hpp"

#include "desktop/lang_pack.hpp"
#include "gui/dialogs/dialog_controls.hpp"
#include "gui/dialogs/named_bitmaps.hpp"
#include "gui/skin/bitmap_progress.hpp"

#include <QCloseEvent>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>

CMountingDlg::CMountingDlg(QWidget* parent) : CDialogBase(template_id, parent) {}

CMountingDlg::~CMountingDlg()
{
    if (m_thread.joinable())
        m_thread.join();
}

void CMountingDlg::SetThreadProc(std::function<void()> proc) { m_pThreadProc = std::move(proc); }

void CMountingDlg::OnInitDialog()
{
    SetNamedProgressBitmaps(control<CProgressCtrlST>(1141));
    SkinLabel(1142);
    SkinLabel(1130, true);
    // One mount per showing; a thread of an earlier showing has posted its end already.
    if (m_thread.joinable())
        m_thread.join();
    if (m_pThreadProc)
        m_thread = std::thread(m_pThreadProc);
}

void CMountingDlg::SetProgress(int percent, std::u16string_view phrase)
{
    QMetaObject::invokeMethod(
        this,
        [this, percent, text = QString::fromUtf16(phrase.data(), static_cast<qsizetype>(phrase.size()))] {
            if (auto* bar = control<QProgressBar>(1141))
                bar->setValue(percent);
            if (auto* label = control<QLabel>(1142))
                label->setText(text);
        },
        Qt::QueuedConnection);
}

void CMountingDlg::PostClose()
{
    // Calls done directly, because the overridden reject does nothing.
    QMetaObject::invokeMethod(this, [this] { done(Rejected); }, Qt::QueuedConnection);
}

void CMountingDlg::reject() {}

void CMountingDlg::closeEvent(QCloseEvent* event) { event->ignore(); }

void CMountingDlg::paintEvent(QPaintEvent* event)
{
    // The program's own background, not one of the language pack.
    PaintNamedBackground(this);
    CDialogBase::paintEvent(event);
}
