/*
 * Tests CUpdateDlg as the updater drives it through update_user. Reports come from other threads
 * and reach the dialog only while the GUI thread serves events, which serve_until does. The cases
 * require that the dialog closes accepted at 100 or -1 and stays open at other positions. Cancel
 * must set the event before the dialog finishes, and a dialog opened after the last report must
 * still close. Every template text must be drawn in both packs, and the skin bitmaps must show.
 * dialog_closed must be set only by destruction, after which reports reach nothing.
 */
#include "desktop/lang_pack.hpp"
#include "gui/skin/bitmap_progress.hpp"
#include "gui/updater/update_dialog.hpp"
#include "gui/updater/update_user.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace updater {
namespace {

class UpdateDialog : public ::testing::Test {
protected:
    // Each test gets pack 0 loaded; a test that loads another pack still has it unloaded by
    // TearDown.
    void SetUp() override { ASSERT_TRUE(lang::load_language(0)); }
    void TearDown() override { lang::unload_language(); }

    // Serves the GUI thread's events until `done` holds or a minute passes (only a stuck dialog
    // needs that long, even on a loaded machine).
    static bool serve_until(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Serves at most 20 ms of events per call, so the deadline and the condition are
            // checked again often.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    // Reports from another thread, as the updater's worker does.
    void report_from_worker(int percent)
    {
        // Joined before returning, so the report has been made, though not yet shown, when the
        // test starts serving events.
        std::thread worker([&] { user_.ReportProgress(percent); });
        worker.join();
    }

    platform::event cancel_ { true, false };
    // Declared after cancel_, so cancel_ already exists when user_ is constructed with it.
    update_user user_ { cancel_ };
};

TEST_F(UpdateDialog, ClosesWithOkAtTheEndOrOnFailure)
{
    // 100 ends the update and -1 reports a failure; both must close the dialog as accepted without
    // setting cancel.
    for (int last : { 100, -1 }) {
        // A fresh user each round, since the previous dialog's destruction has already set its
        // dialog_closed.
        update_user user(cancel_);
        auto dlg = std::make_unique<CUpdateDlg>(&user);
        dlg->open();
        std::thread worker([&] {
            user.ReportProgress(0);
            user.ReportProgress(40);
            user.ReportProgress(last);
        });
        worker.join();
        EXPECT_TRUE(serve_until([&] { return !dlg->isVisible(); })) << last;
        EXPECT_EQ(dlg->result(), QDialog::Accepted) << last;
        EXPECT_FALSE(cancel_.is_set());
        // Closed is not gone: the updater still waits until the dialog is destroyed.
        EXPECT_FALSE(user.dialog_closed().is_set());
        dlg.reset();
        EXPECT_TRUE(user.dialog_closed().is_set());
    }
}

TEST_F(UpdateDialog, ShowsTheReportedPosition)
{
    CUpdateDlg dlg(&user_);
    dlg.open();
    report_from_worker(40);
    EXPECT_TRUE(serve_until([&] { return dlg.progress()->value() == 40; }));
    EXPECT_TRUE(dlg.isVisible());
}

TEST_F(UpdateDialog, CancelSignalsTheUpdaterBeforeClosing)
{
    struct way {
        const char* name;
        std::function<void(CUpdateDlg&)> act;
    };
    const way ways[] = {
        { "button", [](CUpdateDlg& d) { QTest::mouseClick(d.cancel_button(), Qt::LeftButton); } },
        { "escape", [](CUpdateDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); } },
    };
    for (const auto& w : ways) {
        // The previous round's cancel left the event set.
        cancel_.reset();
        CUpdateDlg dlg(&user_);
        dlg.open();
        ASSERT_TRUE(serve_until([&] { return dlg.isVisible(); }));
        bool cancelled_while_open = false;
        // finished fires while the dialog closes, so reading the event there shows the cancel came
        // first.
        QObject::connect(&dlg, &QDialog::finished, [&] { cancelled_while_open = cancel_.is_set(); });
        w.act(dlg);
        EXPECT_TRUE(serve_until([&] { return !dlg.isVisible(); })) << w.name;
        EXPECT_EQ(dlg.result(), QDialog::Rejected) << w.name;
        EXPECT_TRUE(cancelled_while_open) << w.name;
    }
}

TEST_F(UpdateDialog, ADialogOpenedAfterTheLastReportStillCloses)
{
    report_from_worker(0);
    // The dialog is built after both reports, so it can only close by taking up the last reported
    // value when it opens.
    report_from_worker(100); // the download ended before the dialog registered
    CUpdateDlg dlg(&user_);
    dlg.open();
    EXPECT_TRUE(serve_until([&] { return !dlg.isVisible(); }));
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST_F(UpdateDialog, EveryTextOfTheTemplateIsShownInBothPacks)
{
    // Pack 0 is loaded again here and lang::korean after it; TearDown unloads whichever is loaded
    // last.
    for (int language : { 0, lang::korean }) {
        ASSERT_TRUE(lang::load_language(language));
        CUpdateDlg dlg(&user_);
        ASSERT_TRUE(dlg.created()) << language;
        dlg.open();
        ASSERT_TRUE(serve_until([&] { return dlg.isVisible(); }));
        ASSERT_TRUE(dlg.control<QLabel>(1130) && dlg.control<QLabel>(1142) && dlg.cancel_button()) << language;
        // Every label and button of the template: a text, inside the window, and drawn: taking the
        // text away changes what the control's place shows.
        QList<QWidget*> texts;
        for (QLabel* label : dlg.findChildren<QLabel*>())
            texts << label;
        for (QAbstractButton* button : dlg.findChildren<QAbstractButton*>())
            texts << button;
        // Exactly three text controls are expected: the two labels and the button required above.
        EXPECT_EQ(texts.size(), 3) << language;
        for (QWidget* control : texts) {
            auto* label = qobject_cast<QLabel*>(control);
            auto* button = qobject_cast<QAbstractButton*>(control);
            const QString text = label ? label->text() : button->text();
            const QString name = control->objectName();
            EXPECT_FALSE(text.trimmed().isEmpty()) << language << " " << name.toStdString();
            EXPECT_TRUE(control->isVisible()) << language << " " << name.toStdString();
            const QRect place = control->geometry();
            EXPECT_TRUE(dlg.rect().contains(control->mapTo(&dlg, QPoint(0, 0)))) << name.toStdString();
            // The same rectangle is grabbed with and without the text; equal images would mean the
            // text is not drawn. The text is restored so later grabs see the whole dialog.
            const QImage with = dlg.grab(QRect(control->mapTo(&dlg, QPoint(0, 0)), place.size())).toImage();
            label ? label->setText({}) : button->setText({});
            const QImage without = dlg.grab(QRect(control->mapTo(&dlg, QPoint(0, 0)), place.size())).toImage();
            label ? label->setText(text) : button->setText(text);
            EXPECT_NE(with, without) << language << " " << name.toStdString() << ": the text is not drawn";
        }
        // Closes this dialog before the next pack is loaded.
        dlg.done(QDialog::Accepted);
    }
}

TEST_F(UpdateDialog, DrawsTheSkinAndTheProgramsOwnBitmaps)
{
    CUpdateDlg dlg(&user_);
    dlg.open();
    report_from_worker(50);
    ASSERT_TRUE(serve_until([&] { return dlg.progress()->value() == 50; }));
    EXPECT_TRUE(qobject_cast<CProgressCtrlST*>(dlg.progress()));
    const QImage window = dlg.grab().toImage();
    // The title strip of the named background, right of the caption; the body below it.
    EXPECT_EQ(window.pixelColor(dlg.width() - 20, 13), QColor(0x24, 0x4f, 0x84));
    EXPECT_EQ(window.pixelColor(dlg.width() - 5, 30).blue(), 0xf4);
    // The bar: the blue band up to the position, the pale grey after it.
    const QImage bar = dlg.progress()->grab().toImage();
    // At position 50 the quarter-width point lies in the filled band and the three-quarter point
    // in the empty one.
    const QColor filled = bar.pixelColor(bar.width() / 4, bar.height() / 2);
    EXPECT_GT(filled.blue(), filled.red() + 40);
    EXPECT_EQ(bar.pixelColor(bar.width() * 3 / 4, bar.height() / 2), QColor(0xe6, 0xea, 0xee));
    // Cancel wears the pack's OK/Cancel picture, not the platform's button.
    QAbstractButton* cancel = dlg.cancel_button();
    const QImage skin = lang::bitmap(305).toImage();
    const QImage drawn = cancel->grab().toImage();
    // Compares one pixel near the top centre of the drawn button with the same pixel of the pack's
    // bitmap.
    const QPoint probe(cancel->width() / 2, 3);
    EXPECT_EQ(drawn.pixelColor(probe), skin.pixelColor(probe));
    dlg.done(QDialog::Accepted);
}

TEST_F(UpdateDialog, ReportsAfterTheDialogWentReachNothing)
{
    {
        // The dialog is destroyed at the end of this block, which must set dialog_closed.
        CUpdateDlg dlg(&user_);
        dlg.open();
    }
    EXPECT_TRUE(user_.dialog_closed().is_set());
    report_from_worker(50); // must not touch the destroyed dialog
    // Delivers anything the late report queued while the test still runs, so a report aimed at the
    // gone dialog would surface here.
    QCoreApplication::processEvents();
}

} // namespace
} // namespace updater
