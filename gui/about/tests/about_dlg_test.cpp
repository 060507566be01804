/*
 * Drives the about box as a user would. Each test builds a CAboutDlg on a sample program file,
 * with a URL opener that logs every URL into opened_ and reports success or failure. It opens the
 * box modally, clicks skin buttons by control id or presses keys, and then checks the texts, the
 * result carried by QDialog::finished and what was opened. One test checks the page builder alone.
 * The last test gives the box no opener and puts a script named xdg-open first on PATH, to capture
 * the path the desktop opener receives.
 */
#include "gui/about/about_dlg.hpp"
#include "gui/about/home_page.hpp"
#include "gui/about/program_version.hpp"
#include "gui/skin/tests/pack_fixture.hpp"

#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <iterator>

namespace {

// One fixture object serves a whole test, so opened_ builds up across every dialog the test makes;
// a test that loops clears it between rounds.
class AboutBox : public WithPack {
protected:
    // Runs the box as the main window does (modal), returning once it is up.
    void open(CAboutDlg& dialog)
    {
        // QDialog::open shows the box window-modal and returns at once, unlike exec, so the test
        // keeps control; waiting until it is exposed makes later grabs and clicks hit a laid-out
        // window.
        dialog.open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    }
    void click(CAboutDlg& dialog, int id)
    {
        // control<T>(id) finds the child with that id; a null result fails here with the id in the
        // message, before any click is attempted.
        auto* button = dialog.control<CxSkinButton>(id);
        ASSERT_NE(button, nullptr) << id;
        // Presses and releases the left button at the centre of the button's own rectangle, so the
        // click lands inside it whatever its size.
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    }

    // URLs the dialogs asked to open, in call order.
    QList<QUrl> opened_;
    // Gives an opener that logs each URL and returns works, so a test can act out an opener that
    // fails; it captures this, so it must not outlive the fixture.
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
    // The version record of QM_VERSIONED_SAMPLE, written as four numbers joined by ", " after text
    // 233.
    const QString line = lang::text(233) + QStringLiteral(" 4, 0, 6, 2");
    // The same line must appear in three places: VersionLine, the window title and control 1039.
    EXPECT_EQ(dialog.VersionLine(), line);
    EXPECT_EQ(dialog.windowTitle(), line);
    EXPECT_EQ(dialog.control<CLabel>(1039)->text(), line);
    EXPECT_EQ(dialog.control<CLabel>(1005)->text(), lang::text(234));
    EXPECT_EQ(dialog.control<CxSkinButton>(1006)->text(), lang::text(235));
    EXPECT_EQ(dialog.control<CxSkinButton>(1078)->text(), lang::text(174));
    EXPECT_EQ(dialog.control<CLabel>(1131)->palette().color(QPalette::WindowText), QColor(Qt::white));

    // The background is bitmap 283.
    const QImage image = dialog.grab().toImage();
    // A point 4 pixels in from the bottom-left corner, taken to be free of controls, so the
    // grabbed pixel there must equal bitmap 283's pixel at that point.
    const QPoint bare(4, dialog.height() - 4);
    EXPECT_EQ(image.pixel(bare), pixel_of(283, bare));
}

TEST_F(AboutBox, ProgramWithoutVersionRecordShowsTheTextAndABlank)
{
    QTemporaryDir dir;
    // A text file with no version record, written into a temporary folder that is removed with
    // dir.
    const std::filesystem::path plain = dir.filePath(QStringLiteral("plain")).toStdString();
    std::ofstream(plain) << "no program";
    // Both a file without a version record and a file that does not exist give nullopt.
    EXPECT_EQ(ProgramFileVersion(plain), std::nullopt);
    EXPECT_EQ(ProgramFileVersion(dir.filePath(QStringLiteral("missing")).toStdString()), std::nullopt);

    CAboutDlg dialog(plain, recorder(true));
    open(dialog);
    // With no version, the line keeps its separating space: text 233, then a blank.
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
    // Each case gives an action and the result finished must carry: 1006 accepts, while 1112 and
    // Escape reject.
    const closing cases[] = {
        { "ok", [this](CAboutDlg& d) { click(d, 1006); }, QDialog::Accepted },
        { "title close", [this](CAboutDlg& d) { click(d, 1112); }, QDialog::Rejected },
        { "escape", [](CAboutDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }, QDialog::Rejected },
    };
    for (const closing& c : cases) {
        // A fresh dialog for each case, since a finished one is hidden and cannot be closed again.
        CAboutDlg dialog(QM_VERSIONED_SAMPLE, recorder(true));
        open(dialog);
        QSignalSpy finished(&dialog, &QDialog::finished);
        c.act(dialog);
        // Exactly one finished signal, so no path closes the box twice.
        ASSERT_EQ(finished.count(), 1) << c.name;
        EXPECT_EQ(finished.at(0).at(0).toInt(), c.result) << c.name;
        EXPECT_FALSE(dialog.isVisible()) << c.name;
    }
    // None of the closing paths opened a URL.
    EXPECT_TRUE(opened_.isEmpty());
}

TEST_F(AboutBox, TitleMinimiseButtonMinimisesWithoutClosing)
{
    CAboutDlg dialog(QM_VERSIONED_SAMPLE, recorder(true));
    open(dialog);
    QSignalSpy finished(&dialog, &QDialog::finished);
    // Control 1102 only sets the minimised state; finished never fires, so the box stays open.
    click(dialog, 1102);
    EXPECT_TRUE(dialog.windowState() & Qt::WindowMinimized);
    EXPECT_EQ(finished.count(), 0);
}

// Reads the whole file as text; a file that cannot be opened gives an empty string, so the find
// checks on it fail instead of crashing.
std::string ReadText(const std::filesystem::path& file)
{
    std::ifstream in(file);
    return { std::istreambuf_iterator<char>(in), {} };
}

TEST(HomePagePost, ThePagePostsEveryFieldEscapedWhenItLoads)
{
    // The address holds an '&' and the note holds every character HTML escapes, so both escaping
    // paths are exercised.
    const std::string page = HomePagePostPage("http://home.example/?a=1&b=2",
                                              { { "version", "4, 0, 6, 2" }, { "note", "<\"it's\"> & more" } });
    // The page submits its only form as soon as it loads.
    EXPECT_NE(page.find("<body onload=\"document.forms[0].submit()\">"), std::string::npos);
    EXPECT_NE(page.find("<form method=\"post\" action=\"http://home.example/?a=1&amp;b=2\" "
                        "enctype=\"application/x-www-form-urlencoded\" accept-charset=\"UTF-8\">"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<input type=\"hidden\" name=\"version\" value=\"4, 0, 6, 2\">"), std::string::npos);
    // The value's < " ' > & each become an entity, e.g. ' becomes &#39;.
    EXPECT_NE(page.find("<input type=\"hidden\" name=\"note\" value=\"&lt;&quot;it&#39;s&quot;&gt; &amp; more\">"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<noscript><input type=\"submit\""), std::string::npos) << "a browser without scripts can post";
    // The raw text never appears, so the value cannot close its attribute's quotes.
    EXPECT_EQ(page.find("<\"it"), std::string::npos) << "no text leaves its attribute";

    // HomePageForm gives the product, version and language fields in that order; language 1 gives
    // "kor".
    EXPECT_EQ(HomePageForm("1.2", 1), (form_fields { { "product", "Quillmap" }, { "version", "1.2" }, { "language", "kor" } }));
    // Any other language, here 0, ends the form with "eng".
    EXPECT_EQ(HomePageForm("", 0).back().second, "eng");
}

TEST_F(AboutBox, HomePageButtonOpensAPageThatPostsTheFormAndAFailureShowsNothing)
{
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    const std::filesystem::path page = folder / "home_page.html";
    // The same flow runs with an opener that works and with one that fails; the box must behave
    // the same either way.
    for (const bool works : { true, false }) {
        opened_.clear();
        // Removing the page first proves that each round writes it anew.
        std::filesystem::remove(page);
        // The third argument is the folder the page is written into.
        CAboutDlg dialog(QM_VERSIONED_SAMPLE, recorder(works), folder);
        open(dialog);
        // Counting top-level widgets before the click shows whether any message box appeared after
        // it.
        const auto windows_before = QApplication::topLevelWidgets().size();
        QSignalSpy finished(&dialog, &QDialog::finished);
        click(dialog, 1078);
        ASSERT_EQ(opened_.size(), 1) << works;
        // The opener is given the page as a file URL, not the home address itself.
        EXPECT_EQ(opened_[0], QUrl::fromLocalFile(QString::fromStdString(page.string())));
        const std::string text = ReadText(page);
        EXPECT_NE(text.find("action=\"" + std::string(home_page_address) + "\""), std::string::npos) << text;
        EXPECT_NE(text.find("name=\"version\" value=\"4, 0, 6, 2\""), std::string::npos) << text;
        EXPECT_NE(text.find("name=\"language\" value=\"eng\""), std::string::npos) << text;
        // Masked with perms::all so only the permission bits are compared: owner read and write,
        // nothing for group or others.
        EXPECT_EQ(std::filesystem::status(page).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_EQ(finished.count(), 0) << works;
        EXPECT_TRUE(dialog.isVisible()) << works;
        EXPECT_EQ(QApplication::topLevelWidgets().size(), windows_before) << works;
    }

    // A page that cannot be written opens nothing and shows nothing.
    opened_.clear();
    // A folder that does not exist, so the page cannot be written there.
    CAboutDlg dialog(QM_VERSIONED_SAMPLE, recorder(true), folder / "missing");
    open(dialog);
    const auto windows_before = QApplication::topLevelWidgets().size();
    click(dialog, 1078);
    // With no page, the opener is never called.
    EXPECT_TRUE(opened_.isEmpty());
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(QApplication::topLevelWidgets().size(), windows_before);
}

// The desktop's opener is xdg-open, given the page's path (a stand-in on PATH records it).
TEST_F(AboutBox, TheDesktopOpensThePageWithXdgOpen)
{
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    // args receives the arguments that the script named stand_in, called xdg-open, was run with.
    const std::filesystem::path args = folder / "args", stand_in = folder / "xdg-open";
    // The script writes to args.tmp and then renames it to args, so args only appears once it is
    // complete and the wait below never reads half a line.
    std::ofstream(stand_in) << "#!/bin/sh\necho \"$@\" > " << (folder / "args.tmp").string() << "\nmv "
                            << (folder / "args.tmp").string() << " " << args.string() << "\n";
    std::filesystem::permissions(stand_in, std::filesystem::perms(0755));
    const QByteArray saved_path = qgetenv("PATH");
    // Putting the folder first on PATH makes this xdg-open the one that is found.
    qputenv("PATH", QByteArray::fromStdString(folder.string()) + ':' + saved_path);

    // An empty opener makes the box use the desktop's own opener.
    CAboutDlg dialog(QM_VERSIONED_SAMPLE, {}, folder);
    open(dialog);
    click(dialog, 1078);
    // The opener runs as a separate process, so the test waits up to 10 seconds for its output.
    const bool ran = QTest::qWaitFor([&] { return std::filesystem::exists(args); }, 10000);
    // PATH is restored before the assertion, because a failed ASSERT returns from the test at
    // once.
    qputenv("PATH", saved_path);
    ASSERT_TRUE(ran);
    // echo "$@" writes the arguments and a newline, so the page path must be the only argument.
    EXPECT_EQ(ReadText(args), (folder / "home_page.html").string() + "\n");
}

} // namespace
