/*
 * Drives CConfigDlg through its controls on a fixed set of options. It checks what the dialog
 * writes back to the COption and what it saves to Option.cfg in a fresh folder. Each test builds
 * the dialog over options_, clicks check boxes and buttons by their ids, and reads any message
 * boxes through messages_of. saved() parses the written file, and a missing file shows that
 * nothing was stored. Some tests load the Korean pack as well as pack 0 to check the texts and the
 * layout in both.
 */
#include "desktop/option.hpp"
#include "desktop/tests/temp_root.hpp"
#include "gui/dialogs/config_dialog.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/dialogs/tests/dialog_test_support.hpp"

#include <QFileDialog>
#include <QLineEdit>

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

class ConfigDialog : public DialogTest {
protected:
    ConfigDialog()
    {
        // Each flag gets a known start, so one click on its box gives a known opposite;
        // OkStoresEveryControlAndSavesTheRecord relies on these starting values.
        options_.SetOpenExplorer(true);
        options_.SetSelectInStatus(false);
        options_.SetRunAtStartup(false);
        options_.SetTrayShowsAlways(true);
        options_.SetWriteLog(true);
        options_.SetLogFolder(u"/var/tmp/site logs");
        options_.SetMaxLogSizeKB(128);
        // Option.cfg is written here; the folder starts new, so saved() stays empty until an OK
        // succeeds.
        folder_ = root_.dir() / "config";
        fs::create_directories(folder_);
    }

    std::optional<COption> saved() const
    {
        std::ifstream in(folder_ / "Option.cfg", std::ios::binary);
        // No file means nothing was saved.
        if (!in)
            return std::nullopt;
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // Parses the whole file as one record, so a test can compare what was saved with options_.
        return COption::FromBytes(bytes);
    }

    QLineEdit* edit(CConfigDlg& dlg, int id) { return dlg.control<QLineEdit>(id); }

    TempRoot root_;
    fs::path folder_;
    COption options_;
};

TEST_F(ConfigDialog, OkWithoutChangesStoresTheSameOptions)
{
    const COption before = options_;
    CConfigDlg dlg(options_, nullptr, folder_);
    dlg.open();
    EXPECT_EQ(dlg.windowTitle(), lang::text(264));
    EXPECT_EQ(edit(dlg, 1062)->text(), "/var/tmp/site logs");
    EXPECT_EQ(edit(dlg, CConfigDlg::size_edit_id)->text(), "128");
    // 1119 is OK; both the caller's options and the saved file must equal the untouched copy.
    click(dlg.control<QAbstractButton>(1119));
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(options_, before);
    EXPECT_EQ(saved(), before);
}

TEST_F(ConfigDialog, OkStoresEveryControlAndSavesTheRecord)
{
    CConfigDlg dlg(options_, nullptr, folder_);
    dlg.open();
    // By the checks below, these toggle OpenExplorer (1050), SelectInStatus (1051), RunAtStartup
    // (1052) and TrayShowsAlways (1055), each away from the fixture's value.
    for (int id : {1050, 1051, 1052, 1055})
        click(dlg.control<QAbstractButton>(id));
    edit(dlg, 1062)->setText("/srv/quillmap logs");
    edit(dlg, CConfigDlg::size_edit_id)->setText("4");
    click(dlg.control<QAbstractButton>(1119));
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_FALSE(options_.GetOpenExplorer());
    EXPECT_TRUE(options_.GetSelectInStatus());
    EXPECT_TRUE(options_.GetRunAtStartup());
    EXPECT_FALSE(options_.GetTrayShowsAlways());
    EXPECT_TRUE(options_.GetWriteLog());
    EXPECT_EQ(options_.GetLogFolder(), u"/srv/quillmap logs");
    EXPECT_EQ(options_.GetMaxLogSizeKB(), 4);
    EXPECT_EQ(saved(), options_);
}

TEST_F(ConfigDialog, CancelAndCloseChangeNothing)
{
    // 1120 is Cancel and 1112 the title bar's close button; each round uses a fresh dialog over
    // the same options.
    for (int button : {1120, 1112}) {
        const COption before = options_;
        CConfigDlg dlg(options_, nullptr, folder_);
        dlg.open();
        // 1061 also turns logging off, so a change to every kind of control is made and must be
        // thrown away.
        for (int id : {1050, 1051, 1052, 1055, 1061})
            click(dlg.control<QAbstractButton>(id));
        edit(dlg, 1062)->setText("/elsewhere");
        click(dlg.control<QAbstractButton>(button));
        EXPECT_EQ(dlg.result(), QDialog::Rejected) << button;
        EXPECT_EQ(options_, before) << button;
        EXPECT_FALSE(saved()) << button;
    }
}

TEST_F(ConfigDialog, LoggingGroupIsCheckedBeforeAnythingIsStored)
{
    struct Case {
        bool write;
        const char* folder;
        const char* size;
        int text; // language text shown, or 0 for the integer prompt
    };
    // An empty folder gives 186, and a size of 0 or below gives 286. A non-number gives the
    // integer prompt even with logging off, which the last row switches via 1061.
    const Case cases[] = {
        {true, "", "128", 186},
        {true, "/logs", "0", 286},
        {true, "/logs", "-3", 286},
        {true, "/logs", "lots", 0},
        {false, "/logs", "many", 0},
    };
    for (const Case& c : cases) {
        const COption before = options_;
        CConfigDlg dlg(options_, nullptr, folder_);
        dlg.open();
        if (!c.write)
            click(dlg.control<QAbstractButton>(1061));
        // A change is made as well, so the refused OK is shown to store none of it.
        click(dlg.control<QAbstractButton>(1050));
        edit(dlg, 1062)->setText(c.folder);
        edit(dlg, CConfigDlg::size_edit_id)->setText(c.size);
        const QString expected = c.text ? lang::text(c.text) : "Please enter an integer.";
        // Exactly one message is expected, after which the dialog stays open.
        EXPECT_EQ(messages_of([&] { click(dlg.control<QAbstractButton>(1119)); }), QStringList{expected})
            << c.folder << " " << c.size;
        EXPECT_TRUE(dlg.isVisible()) << c.folder << " " << c.size;
        EXPECT_EQ(options_, before) << c.folder << " " << c.size;
        EXPECT_FALSE(saved());
    }
}

TEST_F(ConfigDialog, LoggingOffNeedsNoFolderOrSize)
{
    options_.SetWriteLog(false);
    options_.SetLogFolder(u"");
    // An empty folder and size 0 pass while logging is off; 0 still parses as an integer.
    options_.SetMaxLogSizeKB(0);
    CConfigDlg dlg(options_, nullptr, folder_);
    dlg.open();
    click(dlg.control<QAbstractButton>(1052));
    EXPECT_TRUE(messages_of([&] { click(dlg.control<QAbstractButton>(1119)); }).isEmpty());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(options_.GetRunAtStartup());
}

TEST_F(ConfigDialog, WriteLogEnablesTheLoggingControls)
{
    options_.SetWriteLog(false);
    CConfigDlg dlg(options_, nullptr, folder_);
    dlg.open();
    // These follow the write-log box; 1066 is checked only after logging is turned on.
    const int controls[] = {1062, 1063, 1064, CConfigDlg::size_edit_id};
    for (int id : controls)
        EXPECT_FALSE(dlg.control<QWidget>(id)->isEnabled()) << id;
    click(dlg.control<QAbstractButton>(1061));
    for (int id : controls)
        EXPECT_TRUE(dlg.control<QWidget>(id)->isEnabled()) << id;
    EXPECT_TRUE(dlg.control<QWidget>(1066)->isEnabled());
}

// The log group reads as two rows of a form: captions in one column, both fields starting at one
// line, each caption level with its field, in either pack.
TEST_F(ConfigDialog, LogFieldsLineUp)
{
    // The layout is read from the geometry right after construction, without open(), once per
    // pack.
    for (int language : {0, lang::korean}) {
        ASSERT_TRUE(lang::load_language(language));
        CConfigDlg dlg(options_, nullptr, folder_);
        const QRect folder = edit(dlg, 1062)->geometry(), size = edit(dlg, CConfigDlg::size_edit_id)->geometry();
        const QRect folderCaption = dlg.control<QWidget>(1056)->geometry();
        const QRect sizeCaption = dlg.control<QWidget>(1057)->geometry();
        EXPECT_EQ(folder.left(), size.left()) << language;
        EXPECT_EQ(folderCaption.left(), sizeCaption.left()) << language;
        EXPECT_LT(folderCaption.right(), folder.left()) << language;
        EXPECT_LT(sizeCaption.right(), size.left()) << language;
        EXPECT_EQ(folderCaption.center().y(), folder.center().y()) << language;
        EXPECT_EQ(sizeCaption.center().y(), size.center().y()) << language;
    }
}

// They say so in the pack's language.
TEST_F(ConfigDialog, NotImplementedCommandsOnlySaySo)
{
    // Pack 0 is the one SetUp loads; each pack's message is compared as a literal text.
    const std::pair<int, QString> packs[] = {{0, "Not yet available."}, {lang::korean, "구현 예정"}};
    for (const auto& [language, message] : packs) {
        ASSERT_TRUE(lang::load_language(language));
        const COption before = options_;
        CConfigDlg dlg(options_, nullptr, folder_);
        dlg.open();
        // 1064 and 1066 each show one box and leave the dialog open and the options unchanged.
        for (int id : {1064, 1066}) {
            // Wide enough for the window manager to show the caption whole beside its buttons.
            const auto wide = [&](QMessageBox& box) {
                EXPECT_EQ(box.windowTitle(), lang::text(141));
                EXPECT_GE(box.width(), box.fontMetrics().horizontalAdvance(box.windowTitle()) + message_caption_room);
            };
            EXPECT_EQ(messages_of([&] { click(dlg.control<QAbstractButton>(id)); }, wide), QStringList{message}) << id;
            EXPECT_TRUE(dlg.isVisible());
        }
        EXPECT_EQ(options_, before);
        EXPECT_FALSE(saved());
    }
}

// The check box of the option that makes a double-click on the tray icon always open the window
// says what it does.
TEST_F(ConfigDialog, TrayOptionIsWordedForTheDoubleClick)
{
    const std::pair<int, QString> packs[] = {{0, "double-click"}, {lang::korean, "두 번 클릭"}};
    for (const auto& [language, words] : packs) {
        ASSERT_TRUE(lang::load_language(language));
        // Starts false so that one click on 1055 makes it true in each pack.
        options_.SetTrayShowsAlways(false);
        options_.SetWriteLog(false);
        CConfigDlg dlg(options_, nullptr, folder_);
        dlg.open();
        auto* box = dlg.control<QAbstractButton>(1055);
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->text().contains(words, Qt::CaseInsensitive)) << box->text().toStdString();
        click(box);
        click(dlg.control<QAbstractButton>(1119));
        EXPECT_TRUE(options_.GetTrayShowsAlways()) << language;
    }
}

TEST_F(ConfigDialog, BrowseTakesThePickedFolderAndKeepsTheOldOneOnCancel)
{
    const fs::path picked = root_.dir() / "picked logs";
    fs::create_directories(picked);
    CConfigDlg dlg(options_, nullptr, folder_);
    dlg.open();
    // Cancel runs first, so the kept text is still the fixture's folder; then a pick, whose folder
    // the final OK stores.
    for (bool pick : {false, true}) {
        QString title;
        // click blocks while the file dialog runs its own modal loop, so this timer finds the
        // chooser and ends it from inside that loop.
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!chooser)
                return;
            title = chooser->windowTitle();
            if (pick) {
                chooser->setDirectory(QString::fromStdString(picked.string()));
                chooser->selectFile({});
                static_cast<QDialog*>(chooser)->done(QDialog::Accepted);
            } else {
                chooser->reject();
            }
        });
        watch.start(20);
        click(dlg.control<QAbstractButton>(1063));
        watch.stop();
        EXPECT_EQ(title, lang::text(130));
        EXPECT_EQ(edit(dlg, 1062)->text().toStdString(), pick ? picked.string() : "/var/tmp/site logs") << pick;
    }
    click(dlg.control<QAbstractButton>(1119));
    EXPECT_EQ(options_.GetLogFolder(), picked.u16string());
}

} // namespace
