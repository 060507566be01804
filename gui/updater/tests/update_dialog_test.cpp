#include "gui/updater/update_dialog.hpp"
#include "gui/updater/update_user.hpp"

#include <gtest/gtest.h>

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
    // Serves the GUI thread's events until `done` holds or five seconds pass.
    static bool serve_until(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    // Reports from another thread, as the updater's worker does.
    void report_from_worker(int percent)
    {
        std::thread worker([&] { user_.ReportProgress(percent); });
        worker.join();
    }

    platform::event cancel_ { true, false };
    update_user user_ { cancel_ };
};

TEST_F(UpdateDialog, ClosesWithOkAtTheEndOrOnFailure)
{
    for (int last : { 100, -1 }) {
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
        cancel_.reset();
        CUpdateDlg dlg(&user_);
        dlg.open();
        ASSERT_TRUE(serve_until([&] { return dlg.isVisible(); }));
        bool cancelled_while_open = false;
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
    report_from_worker(100); // the download ended before the dialog registered
    CUpdateDlg dlg(&user_);
    dlg.open();
    EXPECT_TRUE(serve_until([&] { return !dlg.isVisible(); }));
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST_F(UpdateDialog, ReportsAfterTheDialogWentReachNothing)
{
    {
        CUpdateDlg dlg(&user_);
        dlg.open();
    }
    EXPECT_TRUE(user_.dialog_closed().is_set());
    report_from_worker(50); // must not touch the destroyed dialog
    QCoreApplication::processEvents();
}

} // namespace
} // namespace updater
