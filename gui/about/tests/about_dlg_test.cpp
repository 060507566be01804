#include "gui/about/about_dlg.hpp"
#include "gui/about/program_version.hpp"
#include "gui/skin/tests/pack_fixture.hpp"

#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>

namespace {

class AboutBox : public WithPack {
protected:
    // Runs the box as the main window does (modal), returning once it is up.
    void open(CAboutDlg& dialog)
    {
        dialog.open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    }
    void click(CAboutDlg& dialog, int id)
    {
        auto* button = dialog.control<CxSkinButton>(id);
        ASSERT_NE(button, nullptr) << id;
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    }

    QList<QUrl> opened_;
    CAboutDlg::url_opener recorder(bool works)
    {
        return [this, works](const QUrl& url) {
            opened_ << url;
            return works;
        };
    }
};

TEST_F(AboutBox, ShowsTheProgramVersionAndItsTexts)
{
    CAboutDlg dialog(QM_VERSIONED_SAMPLE, recorder(true));
    open(dialog);
    const QString line = lang::text(233) + QStringLiteral(" 4, 0, 6, 2");
    EXPECT_EQ(dialog.VersionLine(), line);
    EXPECT_EQ(dialog.windowTitle(), line);
    EXPECT_EQ(dialog.control<CLabel>(1039)->text(), line);
    EXPECT_EQ(dialog.control<CLabel>(1005)->text(), lang::text(234));
    EXPECT_EQ(dialog.control<CxSkinButton>(1006)->text(), lang::text(235));
    EXPECT_EQ(dialog.control<CxSkinButton>(1078)->text(), lang::text(174));
    EXPECT_EQ(dialog.control<CLabel>(1131)->palette().color(QPalette::WindowText), QColor(Qt::white));

    // The background is bitmap 283.
    const QImage image = dialog.grab().toImage();
    const QPoint bare(4, dialog.height() - 4);
    EXPECT_EQ(image.pixel(bare), pixel_of(283, bare));
}

TEST_F(AboutBox, ProgramWithoutVersionRecordShowsTheTextAndABlank)
{
    QTemporaryDir dir;
    const std::filesystem::path plain = dir.filePath(QStringLiteral("plain")).toStdString();
    std::ofstream(plain) << "no program";
    EXPECT_EQ(ProgramFileVersion(plain), std::nullopt);
    EXPECT_EQ(ProgramFileVersion(dir.filePath(QStringLiteral("missing")).toStdString()), std::nullopt);

    CAboutDlg dialog(plain, recorder(true));
    open(dialog);
    EXPECT_EQ(dialog.control<CLabel>(1039)->text(), lang::text(233) + u' ');
    EXPECT_EQ(dialog.windowTitle(), lang::text(233) + u' ');
}

TEST_F(AboutBox, ClosesWithOkTitleCloseAndEscape)
{
    struct closing {
        const char* name;
        std::function<void(CAboutDlg&)> act;
        int result;
    };
    const closing cases[] = {
        { "ok", [this](CAboutDlg& d) { click(d, 1006); }, QDialog::Accepted },
        { "title close", [this](CAboutDlg& d) { click(d, 1112); }, QDialog::Rejected },
        { "escape", [](CAboutDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }, QDialog::Rejected },
    };
    for (const closing& c : cases) {
        CAboutDlg dialog(QM_VERSIONED_SAMPLE, recorder(true));
        open(dialog);
        QSignalSpy finished(&dialog, &QDialog::finished);
        c.act(dialog);
        ASSERT_EQ(finished.count(), 1) << c.name;
        EXPECT_EQ(finished.at(0).at(0).toInt(), c.result) << c.name;
        EXPECT_FALSE(dialog.isVisible()) << c.name;
    }
    EXPECT_TRUE(opened_.isEmpty());
}

TEST_F(AboutBox, TitleMinimiseButtonMinimisesWithoutClosing)
{
    CAboutDlg dialog(QM_VERSIONED_SAMPLE, recorder(true));
    open(dialog);
    QSignalSpy finished(&dialog, &QDialog::finished);
    click(dialog, 1102);
    EXPECT_TRUE(dialog.windowState() & Qt::WindowMinimized);
    EXPECT_EQ(finished.count(), 0);
}

TEST_F(AboutBox, HomePageButtonOpensTheAddressAndAFailureShowsNothing)
{
    for (const bool works : { true, false }) {
        opened_.clear();
        CAboutDlg dialog(QM_VERSIONED_SAMPLE, recorder(works));
        open(dialog);
        const auto windows_before = QApplication::topLevelWidgets().size();
        QSignalSpy finished(&dialog, &QDialog::finished);
        click(dialog, 1078);
        ASSERT_EQ(opened_.size(), 1) << works;
        EXPECT_EQ(opened_[0], QUrl(QString::fromLatin1(home_page_address)));
        EXPECT_EQ(finished.count(), 0) << works;
        EXPECT_TRUE(dialog.isVisible()) << works;
        EXPECT_EQ(QApplication::topLevelWidgets().size(), windows_before) << works;
    }
}

} // namespace
