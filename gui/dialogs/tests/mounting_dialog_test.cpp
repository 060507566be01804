/*
 * Checks that CMountingDlg runs its thread procedure once off the GUI thread and shows the
 * progress posted from there. It also checks that only PostClose closes the dialog and that
 * progress arriving while the dialog is destroyed is dropped. Each test serves events with exec or
 * serve_until before looking at the widgets.
 */
#include "gui/dialogs/mounting_dialog.hpp"
#include "gui/dialogs/tests/dialog_test_support.hpp"

#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using MountingDialog = DialogTest;

TEST_F(MountingDialog, RunsTheMountOnceAndShowsItsLastProgressUntilTheOwnerClosesIt)
{
    std::atomic<int> runs{0};
    std::atomic<bool> on_gui_thread{true};
    const std::thread::id gui = std::this_thread::get_id();
    CMountingDlg dlg;
    dlg.SetThreadProc([&] {
        ++runs;
        // Recorded inside the procedure, so the test can tell that it ran on another thread.
        on_gui_thread = std::this_thread::get_id() == gui;
        dlg.SetProgress(30, u"Starting Driver...");
        dlg.SetProgress(60, u"Mounting drive...");
        dlg.PostClose();
    });
    // Guard: a dialog that never closes ends the run with 99 instead of hanging the test.
    QTimer::singleShot(60000, &dlg, [&] { dlg.done(99); });
    // PostClose ends exec with Rejected; 99 would mean the guard fired.
    EXPECT_EQ(dlg.exec(), QDialog::Rejected);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(on_gui_thread);
    EXPECT_EQ(dlg.control<QProgressBar>(1141)->value(), 60);
    EXPECT_EQ(dlg.control<QLabel>(1142)->text(), "Mounting drive...");
}

TEST_F(MountingDialog, DrawsTheProgramsOwnBackgroundAndBarImages)
{
    CMountingDlg dlg;
    dlg.open();
    dlg.SetProgress(50, u"Establishing communication...");
    auto* bar = dlg.control<QProgressBar>(1141);
    // The bar is grabbed only once it shows the posted 50.
    ASSERT_TRUE(serve_until([&] { return bar->value() == 50; }));
    const QImage window = dlg.grab().toImage();
    // The title strip of the background, right of the caption label.
    EXPECT_EQ(window.pixelColor(dlg.width() - 20, 13), QColor(0x24, 0x4f, 0x84));
    const QImage image = bar->grab().toImage();
    const QColor filled = image.pixelColor(bar->width() / 4, bar->height() / 2);
    const QColor empty = image.pixelColor(bar->width() * 3 / 4, bar->height() / 2);
    EXPECT_GT(filled.blue(), filled.red() + 40); // the blue band
    EXPECT_EQ(empty, QColor(0xe6, 0xea, 0xee)); // the pale grey
    dlg.PostClose();
    EXPECT_TRUE(serve_until([&] { return !dlg.isVisible(); }));
}

TEST_F(MountingDialog, EscapeAndClosingTheWindowLeaveItOpen)
{
    CMountingDlg dlg;
    dlg.open();
    // Escape, Return and a close request are all ignored; only PostClose hides the dialog.
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QTest::keyClick(&dlg, Qt::Key_Return);
    dlg.close();
    EXPECT_TRUE(dlg.isVisible());
    dlg.PostClose();
    EXPECT_TRUE(serve_until([&] { return !dlg.isVisible(); }));
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

TEST_F(MountingDialog, ProgressPostedAfterTheDialogIsGoneIsDropped)
{
    std::atomic<bool> closed{false};
    auto dlg = std::make_unique<CMountingDlg>();
    CMountingDlg* raw = dlg.get();
    dlg->SetThreadProc([raw, &closed] {
        raw->PostClose();
        // Waits until the GUI side has seen the dialog hidden before posting again.
        while (!closed)
            std::this_thread::yield();
        // The owner is already destroying the dialog; these arrive for an object on its way out.
        raw->SetProgress(100, u"Mount Complete.");
        raw->PostClose();
    });
    dlg->open();
    EXPECT_TRUE(serve_until([&] { return !raw->isVisible(); }));
    closed = true;
    dlg.reset(); // waits for the thread
    // Delivers anything still queued for the destroyed dialog; the test passes if that is dropped
    // without effect.
    QCoreApplication::processEvents();
}

} // namespace
