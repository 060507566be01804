// The main window offscreen, driven through its command router: site fields, tree commands,
// connecting and disconnecting through its threads (with a client-library stand-in), the tray
// menu's per-site items, the drives found mounted at start, keys and the exit.

#include "gui/main/main_window.hpp"

#include "desktop/lang_pack.hpp"
#include "desktop/tests/temp_root.hpp"
#include "gui/about/about_dlg.hpp"
#include "gui/about/home_page.hpp"
#include "gui/app/api_result_text.hpp"
#include "gui/dialogs/advance_dialog.hpp"
#include "gui/dialogs/config_dialog.hpp"
#include "gui/dialogs/login_dialog.hpp"
#include "gui/dialogs/status_dialog.hpp"
#include "gui/main/command_ids.hpp"
#include "gui/main/drive_letters.hpp"
#include "gui/main/qt_text.hpp"
#include "gui/main/tests/fake_drive_api.hpp"
#include "gui/sites/site_list_file.hpp"
#include "gui/skin/skin_button.hpp"
#include "gui/updater/update_dialog.hpp"
#include "gui/updater/update_user.hpp"
#include "platform/registry.hpp"
#include "protocol/service_settings.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QFocusEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <thread>
#include <typeinfo>
#include <utility>

namespace main_window {
namespace {

namespace fs = std::filesystem;

// One message-box call as the environment hook received it.
struct Shown {
    QString text, caption;
    QMessageBox::Icon icon;
};

// The port follows the type, 8080 for 1 and 21 otherwise, and a login is filled in so a connect
// asks for none unless a test clears it.
SiteInfo Site(std::u16string name, int type, std::u16string drive, int isRun = 0)
{
    SiteInfo s;
    s.IsFolder = 0;
    s.Name = std::move(name);
    s.Addr = u"127.0.0.1";
    s.Port = type == 1 ? 8080 : 21;
    s.Type = type;
    s.Drive = std::move(drive);
    s.ID = u"user";
    s.PWD = u"secret";
    s.IsRun = isRun;
    return s;
}

// Only the name is set; every other field keeps the SiteInfo default.
SiteInfo Folder(std::u16string name)
{
    SiteInfo s;
    s.Name = std::move(name);
    return s;
}

QString Format(int id, std::initializer_list<QString> args)
{
    QString text = lang::text(id);
    for (const QString& a : args)
        text = text.replace(text.indexOf(QLatin1String("%s")), 2, a);
    return text;
}

class MainWindow : public testing::Test {
protected:
    void SetUp() override
    {
        // Language 0 is loaded before anything reads a string, so lang::text gives that pack's
        // texts until a test switches language.
        ASSERT_TRUE(lang::load_language(0, QM_LANG_DIR));
        appFolder = root.dir() / "app";
        fs::create_directories(appFolder);
        // Sites { Work (WebDAV, Q:), Ftp (FTP, R:), Group { Inner (WebDAV, S:) } }
        SiteTree tree;
        auto* top = tree.InsertItem(nullptr, Folder(u"Sites"), SiteTree::image_top);
        tree.InsertItem(top, Site(u"Work", 1, u"Q:"), SiteTree::image_site);
        tree.InsertItem(top, Site(u"Ftp", 0, u"R:"), SiteTree::image_site);
        auto* group = tree.InsertItem(top, Folder(u"Group"), SiteTree::image_folder);
        tree.InsertItem(group, Site(u"Inner", 1, u"S:"), SiteTree::image_site);
        sites = std::move(tree);
        // Off by default so a connect opens no folder; tests about opening turn it on before
        // Start.
        options.SetOpenExplorer(false);
    }

    void TearDown() override { window.reset(); }

    // Writes the site list and the options, then makes and initialises the window.
    void Start()
    {
        // The window reads both files while it initialises, so tests change sites and options
        // before calling Start.
        SaveSiteList(sites, appFolder / "QMSites.ini", SiteCipher::FromSettings());
        ASSERT_TRUE(options.Save(appFolder));
        COpenQuillmapDlg::Environment env = COpenQuillmapDlg::DefaultEnvironment();
        // Records each box, counts how many are open at once, lets whileShown act while the box is
        // open, and returns the preset answer.
        env.messageBox = [this](QWidget*, const QString& text, const QString& caption, QMessageBox::Icon icon,
                                QMessageBox::StandardButtons) {
            shown.push_back({ text, caption, icon });
            mostBoxesOpen = std::max(mostBoxesOpen, ++boxesOpen);
            if (whileShown) whileShown(text);
            --boxesOpen;
            return answer;
        };
        // A late opener keeps its failure call for the test to run later; otherwise a failing
        // opener reports at once and a working one says nothing.
        env.openFolder = [this](const fs::path& p, std::function<void()> failed) {
            opened.push_back(p);
            if (openAnswersLate)
                lateAnswer = failed;
            else if (!openWorks && failed)
                failed();
        };
        // Records the dialog's dynamic type name; with no runDialog set, the dialog is rejected
        // without being shown.
        env.runDialog = [this](QDialog& dialog) {
            dialogs.push_back(typeid(dialog).name());
            return runDialog ? runDialog(dialog) : int(QDialog::Rejected);
        };
        env.chooseSiteFile = [this](bool) { return chosenFile; };
        env.appDataFolder = appFolder;
        env.programFolder = root.dir() / "program";
        env.startUpdater = startUpdater;
        env.updaterConfig.install_folder = root.dir() / "program";
        env.trayAvailable = [this] { return trayAvailable; };
        env.startProgram = [this](const fs::path& program) { started.push_back(program); };
        // options and api are fields declared before window, so they are destroyed after it.
        window = std::make_unique<COpenQuillmapDlg>(options, api, std::move(env), showAtStart);
        ASSERT_TRUE(window->Initialize());
        // Lets events queued during initialisation run before the test acts.
        QCoreApplication::processEvents();
    }

    QTreeWidgetItem* Item(std::u16string_view name) const
    {
        // Searches the whole tree from the root item, so tests rely on site names being unique.
        return window->Tree()->FindItemByName(window->Tree()->RootItem(), name);
    }
    SiteInfo* Record(std::u16string_view name) const { return window->Tree()->RecordOf(Item(name)); }
    void Select(std::u16string_view name) const { window->Tree()->setCurrentItem(Item(name)); }
    QTreeWidgetItem* Selected() const { return window->Tree()->currentItem(); }
    template <class T>
    T* Control(int id) const
    {
        return lang::ctl<T>(window.get(), id);
    }
    // Spins the event loop while waiting, so results posted from the window's threads are
    // delivered; gives up after a minute.
    bool Wait(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 60000); }
    // Runs `act` on the pop-up menu once it shows (a menu runs its own loop, and on a loaded
    // machine it may take a while to show).
    void WhenMenuShows(std::function<void(QMenu*)> act)
    {
        // The timer is parented to the window so it goes with it; it polls every 20 ms because the
        // menu's own loop blocks the caller until the menu closes.
        auto* poll = new QTimer(window.get());
        QObject::connect(poll, &QTimer::timeout, poll, [poll, act = std::move(act)] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || !menu->isVisible()) return;
            // The timer is stopped and scheduled for deletion before acting, so act runs once even
            // if the menu stays open for another tick.
            poll->stop();
            poll->deleteLater();
            act(menu);
        });
        poll->start(20);
    }

    // The top-level titles of the tray menu, "-" for separators.
    std::vector<QString> TrayTitles() const
    {
        std::vector<QString> out;
        for (QAction* a : window->TrayMenu()->actions())
            out.push_back(a->isSeparator() ? QStringLiteral("-") : a->text());
        return out;
    }
    QMenu* TraySubmenu(const QString& title) const
    {
        for (QAction* a : window->TrayMenu()->actions())
            if (a->text() == title) return a->menu();
        return nullptr;
    }
    bool Shows(const QString& text) const
    {
        return std::any_of(shown.begin(), shown.end(), [&](const Shown& s) { return s.text == text; });
    }

    TempRoot root;
    fs::path appFolder;
    SiteTree sites;
    COption options;
    FakeApi api;
    std::unique_ptr<COpenQuillmapDlg> window;
    std::vector<Shown> shown;
    std::vector<fs::path> opened;
    std::vector<fs::path> started;
    std::vector<std::string> dialogs;
    std::function<int(QDialog&)> runDialog;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    QString chosenFile;
    bool trayAvailable = true;
    bool openWorks = true;
    bool showAtStart = true;
    // The opener's answer kept for later, as a real opener gives it while a box is open.
    bool startUpdater = false;
    bool openAnswersLate = false;
    std::function<void()> lateAnswer;
    std::function<void(const QString&)> whileShown;
    // boxesOpen is raised and lowered around each box, and mostBoxesOpen keeps the peak, so 1
    // means no box ever opened over another.
    int boxesOpen = 0, mostBoxesOpen = 0;
};

TEST_F(MainWindow, FieldsFollowTheSelectedItem)
{
    Start();
    Select(u"Work");
    EXPECT_EQ(Control<QLineEdit>(id_edit_name)->text(), "Work");
    EXPECT_EQ(Control<QLineEdit>(id_edit_port)->text(), "8080");
    EXPECT_EQ(Control<QComboBox>(id_combo_type)->currentIndex(), 1);
    EXPECT_EQ(Control<QComboBox>(id_combo_drive)->currentText(), "Q:");
    EXPECT_EQ(Control<QLineEdit>(id_edit_id)->text(), "user");
    EXPECT_TRUE(Control<QLineEdit>(id_edit_addr)->isEnabled());

    Select(u"Group");
    EXPECT_EQ(Control<QLineEdit>(id_edit_name)->text(), "Group");
    EXPECT_EQ(Control<QLineEdit>(id_edit_addr)->text(), "");
    // A folder still shows a port, 21, though its address fields are locked.
    EXPECT_EQ(Control<QLineEdit>(id_edit_port)->text(), "21");
    for (int id : { id_edit_addr, id_edit_port, id_edit_id, id_edit_pwd, id_combo_type, id_combo_drive })
        EXPECT_FALSE(Control<QWidget>(id)->isEnabled()) << id;
    EXPECT_TRUE(Control<QLineEdit>(id_edit_name)->isEnabled());

    window->Tree()->setCurrentItem(window->Tree()->RootItem());
    EXPECT_FALSE(Control<QLineEdit>(id_edit_name)->isEnabled()) << "the root keeps its name";

    // Anonymous fills the login and locks it; unchecked shows the record's again.
    Select(u"Ftp");
    Control<QAbstractButton>(id_check_anonymous)->click();
    EXPECT_EQ(Control<QLineEdit>(id_edit_id)->text(), "anonymous");
    EXPECT_FALSE(Control<QLineEdit>(id_edit_pwd)->text().isEmpty());
    EXPECT_FALSE(Control<QLineEdit>(id_edit_id)->isEnabled());
    Control<QAbstractButton>(id_check_anonymous)->click();
    EXPECT_EQ(Control<QLineEdit>(id_edit_id)->text(), "user");
    EXPECT_TRUE(Control<QLineEdit>(id_edit_id)->isEnabled());
    EXPECT_EQ(Record(u"Ftp")->IsAnnoy, 0) << "the record changes only when stored";

    // An anonymous site's login stays locked when shown again, as after a restart, and after a
    // disconnect.
    Select(u"Ftp");
    Control<QAbstractButton>(id_check_anonymous)->click();
    // id_store writes the fields, including the anonymous mark, into the record.
    window->OnCommand(id_store);
    ASSERT_EQ(Record(u"Ftp")->IsAnnoy, 1);
    Select(u"Work");
    Select(u"Ftp");
    EXPECT_TRUE(Control<QAbstractButton>(id_check_anonymous)->isChecked());
    EXPECT_FALSE(Control<QLineEdit>(id_edit_id)->isEnabled());
    EXPECT_FALSE(Control<QLineEdit>(id_edit_pwd)->isEnabled());
    window->OnCommand(id_connect);
    ASSERT_TRUE(window->IsSiteConnected(u"Ftp"));
    window->OnCommand(Record(u"Ftp")->DisconnectCmdId);
    // The unmount's answer comes back through the event loop, so the test waits for it.
    ASSERT_TRUE(Wait([&] { return !window->IsSiteConnected(u"Ftp"); }));
    EXPECT_TRUE(Control<QLineEdit>(id_edit_addr)->isEnabled());
    EXPECT_FALSE(Control<QLineEdit>(id_edit_id)->isEnabled());
    EXPECT_FALSE(Control<QLineEdit>(id_edit_pwd)->isEnabled());

    // Drive letters: C to Z without A and B.
    auto* drives = Control<QComboBox>(id_combo_drive);
    EXPECT_EQ(drives->count(), 24);
    EXPECT_EQ(drives->itemText(0), "C:");
}

TEST_F(MainWindow, NameEditRenamesLabelAndTrayItemButNotTheRecord)
{
    Start();
    Select(u"Work");
    auto* name = Control<QLineEdit>(id_edit_name);
    // A focus-in and focus-out pair, as a user tabbing through the field would produce, is what
    // makes the typed name reach the label and the tray.
    QFocusEvent in(QEvent::FocusIn);
    QApplication::sendEvent(name, &in);
    name->setText("Office");
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(name, &out);
    EXPECT_EQ(Item(u"Work")->text(0), "Office");
    EXPECT_TRUE(window->TrayModel().HasSiteItem(u"Office"));
    EXPECT_FALSE(window->TrayModel().HasSiteItem(u"Work"));
    EXPECT_EQ(Record(u"Work")->Name, u"Work") << "until stored";
}

TEST_F(MainWindow, UpdateQuestionIsAskedOnTheGuiThreadAndEndsWithTheWindow)
{
    Start();
    platform::event cancel(true, false);
    for (auto reply : { QMessageBox::No, QMessageBox::Yes }) {
        answer = reply;
        dialogs.clear();
        updater::update_user user(cancel);
        // Preset to the opposite of the expected result, so the check proves AskUpdate wrote it.
        user.accepted = reply == QMessageBox::No;
        std::atomic<bool> returned = false;
        // AskUpdate runs on a worker thread and blocks there while the question is asked on the
        // GUI thread, which Wait keeps running.
        std::thread worker([&] {
            window->AskUpdate(user);
            returned = true;
        });
        ASSERT_TRUE(Wait([&] { return returned.load(); }));
        worker.join();
        EXPECT_EQ(user.accepted, reply == QMessageBox::Yes);
        EXPECT_EQ(shown.back().text, lang::text(179));
        // Accepted, the update dialog runs with the record; it tells the updater when it is gone.
        EXPECT_EQ(dialogs.size(), reply == QMessageBox::Yes ? 1u : 0u);
        if (reply == QMessageBox::Yes) {
            EXPECT_EQ(dialogs[0], typeid(updater::CUpdateDlg).name());
            EXPECT_TRUE(user.dialog_closed().is_set());
        }
    }

    // A question still open when the program exits releases the worker unanswered.
    updater::update_user user(cancel);
    user.accepted = true;
    std::thread worker([&] { window->AskUpdate(user); });
    // The worker is still waiting in AskUpdate when the exit runs; join returns only if the exit
    // released it.
    window->OnCommand(cmd_exit);
    worker.join();
    EXPECT_FALSE(user.accepted);
}

TEST_F(MainWindow, StoreWritesTheRecordAndRefusesAnEmptyName)
{
    Start();
    Select(u"Ftp");
    Control<QLineEdit>(id_edit_name)->setText("Renamed");
    // 2121 lies within 1 to 65535, so it is stored, and the saved file shows the new name.
    Control<QLineEdit>(id_edit_port)->setText("2121");
    window->OnCommand(id_store);
    EXPECT_EQ(Record(u"Renamed")->Port, 2121);
    EXPECT_EQ(Item(u"Renamed")->text(0), "Renamed");
    EXPECT_TRUE(window->TrayModel().HasSiteItem(u"Renamed"));
    auto saved = LoadSiteList(appFolder / "QMSites.ini", u"x", SiteCipher::FromSettings());
    ASSERT_TRUE(SiteTree::FindItemByName(saved.tree.FirstTopLevel(), u"Renamed"));

    // A port out of range stops the store.
    Control<QLineEdit>(id_edit_port)->setText("70000");
    // 70000 is above 65535; the message is checked for the upper bound, and the stored port stays
    // 2121.
    window->OnCommand(id_store);
    EXPECT_EQ(Record(u"Renamed")->Port, 2121);
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown.back().text.contains("65535"));

    // A name the site list cannot hold apart from the others is not stored: empty, or another
    // item's name in other letter case.
    Control<QLineEdit>(id_edit_port)->setText("21");
    // Each name gives exactly one message, text 144 under caption 143, and the port typed back to
    // 21 is not stored.
    for (const char* name : { "", "WORK", "a]b" }) {
        shown.clear();
        Control<QLineEdit>(id_edit_name)->setText(name);
        window->OnCommand(id_store);
        ASSERT_EQ(shown.size(), 1u) << name;
        EXPECT_EQ(shown.back().text, lang::text(144));
        EXPECT_EQ(shown.back().caption, lang::text(143));
        EXPECT_EQ(Record(u"Renamed")->Port, 2121) << name << ": nothing stored";
    }

    // A refused name typed into the field shows the stored name again in the label, the tray
    // item and the field, even when it was another site's name.
    for (const char* name : { "", "Work" }) {
        shown.clear();
        // Selecting another site and then this one refills the fields from the record before
        // typing.
        Select(u"Work");
        Select(u"Renamed");
        auto* field = Control<QLineEdit>(id_edit_name);
        QFocusEvent in(QEvent::FocusIn);
        QApplication::sendEvent(field, &in);
        field->setText(name);
        QFocusEvent out(QEvent::FocusOut);
        QApplication::sendEvent(field, &out);
        // Before the store, the label already shows the typed name, even an empty one.
        ASSERT_EQ(Selected()->text(0), name);
        window->OnCommand(id_store);
        ASSERT_EQ(shown.size(), 1u) << name;
        EXPECT_EQ(Selected()->text(0), "Renamed") << name;
        EXPECT_EQ(field->text(), "Renamed") << name;
        // The site submenu lists the sites in tree order; the refused name must not appear there.
        const QMenu* submenu = window->TrayMenu()->actions().at(TrayMenuModel::site_submenu_position)->menu();
        ASSERT_TRUE(submenu);
        std::vector<QString> items;
        for (QAction* a : submenu->actions())
            items.push_back(a->text());
        EXPECT_EQ(items, (std::vector<QString> { "Work", "Renamed", "Inner" })) << name;
    }

    // The same for a label edit, which keeps the old label.
    window->OnCommand(id_rename);
    // The editor opened by the rename is the line edit inside the tree's viewport.
    auto* editor = window->Tree()->viewport()->findChild<QLineEdit*>();
    ASSERT_TRUE(editor);
    // "work" differs from the existing "Work" only in case, so the end veto refuses it and the
    // label stays.
    editor->setText("work");
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(Item(u"Renamed")->text(0), "Renamed");
    EXPECT_EQ(shown.back().text, lang::text(144));
}

TEST_F(MainWindow, TreeCommandsMakeNamedItemsAndDeleteRespectsConnections)
{
    Start();
    Select(u"Group");
    // A new site goes inside the selected folder and is named with text 145.
    window->OnCommand(id_new_site);
    QTreeWidgetItem* made = Item(ToU(lang::text(145)));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->parent(), Item(u"Group")) << "inside the selected folder";
    EXPECT_EQ(window->Tree()->RecordOf(made)->IsFolder, 0);

    Select(u"Inner");
    // The copy's name also starts from text 145; the new site above already holds that name, so
    // the copy gets "1" appended, and it keeps the original's drive.
    window->OnCommand(id_duplicate);
    QTreeWidgetItem* copy = Item(ToU(lang::text(145) + "1"));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->parent(), Item(u"Group"));
    EXPECT_EQ(window->Tree()->RecordOf(copy)->Drive, u"S:");

    Select(u"Work");
    // A new folder goes under the selected item even when that item is a site.
    window->OnCommand(id_new_folder);
    EXPECT_EQ(Item(ToU(lang::text(146)))->parent(), Item(u"Work")) << "under the selected item, whatever its kind";

    // A folder holding a connected site is not deleted, nor is the connected site itself.
    Select(u"Inner");
    window->OnCommand(id_connect);
    ASSERT_TRUE(window->IsSiteConnected(u"Inner"));
    Select(u"Group");
    window->OnCommand(id_delete);
    EXPECT_TRUE(Item(u"Group"));
    // The root refuses deletion whatever its sites' state.
    window->Tree()->setCurrentItem(window->Tree()->RootItem());
    window->OnCommand(id_delete);
    EXPECT_TRUE(window->Tree()->RootItem()) << "never the root";
    // A site that is not connected is deleted, and its tray item goes with it.
    Select(u"Ftp");
    window->OnCommand(id_delete);
    EXPECT_FALSE(Item(u"Ftp"));
    EXPECT_FALSE(window->TrayModel().HasSiteItem(u"Ftp"));
}

TEST_F(MainWindow, ConnectMountsTheSiteAndDisconnectUndoesIt)
{
    options.SetOpenExplorer(true);
    // The last percent reported, 80, decides the phrase LastProgress returns.
    api.progressToReport = { 30, 50, 60, 80 };
    Start();
    Select(u"Work");
    window->OnCommand(id_connect);

    EXPECT_EQ(api.mountedDrive, "Q:");
    EXPECT_EQ(api.mountedUrl, "http://127.0.0.1:8080");
    EXPECT_EQ(api.mountedParam, u"PE;Work");
    ASSERT_TRUE(window->IsSiteConnected(u"Work"));
    EXPECT_EQ(window->LastProgress(), std::make_pair(80, QStringLiteral("Setting Volume Label...")));
    EXPECT_EQ(window->MountingDialog(), nullptr);
    // Two labels are set: the fixed one from the drive job, then the site's name.
    EXPECT_EQ(api.labels, (decltype(api.labels) { { "Q:", u"Quillmap" }, { "Q:", u"Work" } }));
    EXPECT_EQ(opened, (std::vector<fs::path> { DriveFolder(u"Q:") }));
    EXPECT_TRUE(Shows(Format(153, { "127.0.0.1", "Q:", QString::fromStdString(DriveFolder(u"Q:").string()) })));
    EXPECT_EQ(options.GetLastSite(), u"Work");
    EXPECT_EQ(window->Logs().GetLineCount(u"Work"), 1);
    EXPECT_FALSE(Control<QLineEdit>(id_edit_addr)->isEnabled()) << "a connected site is locked";
    EXPECT_EQ(Control<QComboBox>(id_combo_drive)->currentText(), "Q:") << "the box shows the site's own letter";

    // The tray: a separator and the site's popup above the exit separator.
    auto titles = TrayTitles();
    ASSERT_GE(titles.size(), 4u);
    EXPECT_EQ(titles[titles.size() - 4], "-");
    EXPECT_EQ(titles[titles.size() - 3], "Q: Work");
    QMenu* popup = TraySubmenu("Q: Work");
    ASSERT_TRUE(popup);
    // The popup holds three actions: the first shows the status window, the second disconnects
    // with the site's own command id, and the third opens the drive.
    ASSERT_EQ(popup->actions().size(), 3);
    EXPECT_EQ(popup->actions()[1]->text(), lang::text(142));
    const int disconnect = Record(u"Work")->DisconnectCmdId;
    EXPECT_EQ(popup->actions()[1]->data().toInt(), disconnect);

    // A second connect of a connected site from the tray is refused with a message.
    const int mounts = api.mounts;
    // The tray's site items carry their own command ids, so the connect is sent the way a tray
    // click would send it.
    for (const auto& item : window->TrayModel().SiteItems())
        if (item.text == u"Work") window->OnCommand(item.id);
    EXPECT_EQ(api.mounts, mounts);
    EXPECT_EQ(shown.back().text, lang::text(143));

    // Open drive from the popup.
    window->OnCommand(popup->actions()[2]->data().toInt());
    EXPECT_EQ(opened.size(), 2u);

    window->OnCommand(disconnect);
    ASSERT_TRUE(Wait([&] { return !window->IsSiteConnected(u"Work"); }));
    EXPECT_EQ(api.unmounted, "Q:");
    EXPECT_TRUE(Shows(Format(154, { "Q:", "127.0.0.1" })));
    EXPECT_EQ(window->Logs().GetLineCount(u"Work"), 0) << "the log is closed";
    // 12 is the tray menu's length with no site connected.
    EXPECT_EQ(TrayTitles().size(), 12u) << "popup and separator gone";
    EXPECT_TRUE(window->isEnabled());
    EXPECT_TRUE(Control<QLineEdit>(id_edit_addr)->isEnabled());
}

TEST_F(MainWindow, DisconnectSelectedActsOnlyOnTheSelectedConnectedSite)
{
    Start();
    Select(u"Work");
    // With nothing connected, the call must not reach the library.
    window->DisconnectSelected();
    EXPECT_TRUE(api.unmounted.empty()) << "a site that is not connected is left alone";

    window->OnCommand(id_connect);
    ASSERT_TRUE(window->IsSiteConnected(u"Work"));
    for (std::u16string_view other : { u"Ftp", u"Group", u"Inner" }) {
        Select(other);
        window->DisconnectSelected();
        EXPECT_TRUE(api.unmounted.empty()) << "selected: " << ToQ(other).toStdString();
    }
    // Having no current item at all is also left alone.
    window->Tree()->setCurrentItem(nullptr);
    window->DisconnectSelected();
    EXPECT_TRUE(api.unmounted.empty());
    EXPECT_TRUE(window->IsSiteConnected(u"Work"));

    Select(u"Work");
    window->DisconnectSelected();
    ASSERT_TRUE(Wait([&] { return !window->IsSiteConnected(u"Work"); }));
    EXPECT_EQ(api.unmounted, "Q:");
    EXPECT_TRUE(Shows(Format(154, { "Q:", "127.0.0.1" })));
}

TEST_F(MainWindow, MountingDialogShowsItsFirstPhraseBeforeTheMountReports)
{
    Start();
    api.progressToReport.clear();
    // With no progress reported and the mount held, the dialog can show only its opening phrase.
    api.release_ = false;
    Select(u"Work");
    QString shownFirst;
    QTimer probe;
    // The timer fires inside the connect's own loop. Once the mounting dialog is visible, it lets
    // pending events run, reads control 1142 and then lets the mount finish.
    QObject::connect(&probe, &QTimer::timeout, [&] {
        QDialog* dialog = window->MountingDialog();
        if (!dialog || !dialog->isVisible()) return;
        QCoreApplication::processEvents();
        shownFirst = lang::ctl<QLabel>(dialog, 1142)->text();
        probe.stop();
        api.Release();
    });
    probe.start(10);
    // The command returns only after the mount has ended, so the checks below see its result.
    window->OnCommand(id_connect);
    EXPECT_EQ(shownFirst, "Start Mount Process..");
    EXPECT_TRUE(window->IsSiteConnected(u"Work"));
}

TEST_F(MainWindow, FailuresAreReportedAndLeaveTheSiteAsItWas)
{
    Start();
    // The mount fails with ResultAuthFailed, and the message names the drive and the text for that
    // result.
    api.mountResult = ResultAuthFailed;
    Select(u"Work");
    window->OnCommand(id_connect);
    EXPECT_FALSE(window->IsSiteConnected(u"Work"));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().text, Format(151, { "Q:", ToQ(ApiResultText(-3)) }));
    EXPECT_EQ(shown.back().icon, QMessageBox::Critical);
    EXPECT_TRUE(window->TrayModel().SiteSubmenuEnabled());
    EXPECT_TRUE(window->isEnabled());

    api.mountResult = ResultOk;
    window->OnCommand(id_connect);
    ASSERT_TRUE(window->IsSiteConnected(u"Work"));
    // A failed unmount is reported through the event loop and leaves the site connected.
    api.unmountResult = ResultFailed;
    window->OnCommand(Record(u"Work")->DisconnectCmdId);
    ASSERT_TRUE(Wait([&] { return shown.back().text == Format(150, { "Q:", ToQ(ApiResultText(-1)) }); }));
    EXPECT_TRUE(window->IsSiteConnected(u"Work")) << "stays connected";

    // A type of no known protocol (an edited site list) fails without a mount, and the next
    // connect still runs.
    const int mounts = api.mounts;
    Record(u"Inner")->Type = 2;
    // The connect from the tray uses the record as stored, so it meets type 2 and stops with
    // ResultBadParameter before any mount.
    for (const auto& item : window->TrayModel().SiteItems())
        if (item.text == u"Inner") window->OnCommand(item.id);
    EXPECT_EQ(api.mounts, mounts);
    EXPECT_EQ(shown.back().text, Format(151, { "S:", ToQ(ApiResultText(ResultBadParameter)) }));
    Select(u"Inner");
    // The failure left nothing blocked: this connect reaches the library and mounts.
    window->OnCommand(id_connect);
    EXPECT_EQ(api.mounts, mounts + 1);
    EXPECT_TRUE(window->IsSiteConnected(u"Inner"));

    // No address: a message and no mount.
    Select(u"Ftp");
    // With the address field emptied, the connect stops with text 155 before reaching the library.
    Control<QLineEdit>(id_edit_addr)->setText("");
    window->OnCommand(id_connect);
    EXPECT_EQ(api.mounts, mounts + 1);
    EXPECT_EQ(shown.back().text, lang::text(155));
}

TEST_F(MainWindow, MissingLoginAsksForItFirst)
{
    // Depth-first order is Sites, Work, Ftp, Group, Inner, so index 2 is the record that loses its
    // password.
    sites.DepthFirst()[2]->info.PWD.clear(); // Ftp
    Start();
    Select(u"Ftp");
    window->OnCommand(id_connect);
    // With runDialog unset the login dialog is rejected, and a cancelled login mounts nothing.
    EXPECT_EQ(dialogs, (std::vector<std::string> { typeid(CLoginDlg).name() }));
    EXPECT_EQ(api.mounts, 0) << "cancelled: nothing mounted";

    runDialog = [](QDialog& dialog) {
        auto* login = dynamic_cast<CLoginDlg*>(&dialog);
        if (!login) return int(QDialog::Rejected);
        login->show();
        lang::ctl<QLineEdit>(login, 1003)->setText("typed");
        // The click is queued so it lands inside exec's loop, once the dialog is running.
        QMetaObject::invokeMethod(login, [login] { lang::ctl<QAbstractButton>(login, 1007)->click(); },
                                  Qt::QueuedConnection);
        return login->exec();
    };
    window->OnCommand(id_connect);
    EXPECT_EQ(api.mounts, 1);
    EXPECT_EQ(api.mountedUrl, "ftp://127.0.0.1:21");
    // The typed password is kept in the record and shown in the field.
    EXPECT_EQ(Record(u"Ftp")->PWD, u"typed");
    EXPECT_EQ(Control<QLineEdit>(id_edit_pwd)->text(), "typed");

    // With both present the login dialog is not shown.
    dialogs.clear();
    Select(u"Work");
    window->OnCommand(id_connect);
    EXPECT_TRUE(dialogs.empty());
    EXPECT_EQ(api.mounts, 2);
}

TEST_F(MainWindow, SitesToConnectAtStartMountOneAfterAnother)
{
    for (auto* item : sites.DepthFirst())
        if (!item->info.IsFolder) item->info.IsRun = 1;
    Start();
    // Three sites have IsRun set; maxInFlight of 1 shows their mounts ran in sequence.
    ASSERT_TRUE(Wait([&] { return window->Connected().size() == 3; }));
    EXPECT_EQ(api.mounts, 3);
    EXPECT_EQ(api.maxInFlight, 1);
    EXPECT_FALSE(Shows(Format(153, { "127.0.0.1", "Q:", QString::fromStdString(DriveFolder(u"Q:").string()) }))) << "no message for sites connected at start";
}

TEST_F(MainWindow, DrivesMountedBeforeTheWindowAreTakenAsConnected)
{
    // Q's text starts with "PE;" and names Work, while T's does not, so only Work is taken as
    // connected and nothing is mounted again.
    api.drives = u"QT";
    api.params = { { u'Q', u"PE;Work" }, { u'T', u"XY;Ftp" } };
    Start();
    ASSERT_TRUE(Wait([&] { return window->IsSiteConnected(u"Work"); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->IsSiteConnected(u"Ftp"));
    EXPECT_EQ(api.mounts, 0);
    EXPECT_TRUE(TraySubmenu("Q: Work"));
    // A site found connected opens its log, as a connect does.
    EXPECT_EQ(window->Logs().GetLineCount(u"Work"), 1);
}

TEST_F(MainWindow, KeysAndTheTrayIcon)
{
    Start();
    window->show();
    Select(u"Work");
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_TRUE(window->isVisible()) << "Escape never closes the window";
    QTest::keyClick(window.get(), Qt::Key_Return);
    EXPECT_TRUE(window->IsSiteConnected(u"Work")) << "Enter connects the selected site";

    // While a site is connected a double click shows the window only with the option set.
    window->hide();
    // With the option off, a double click on the tray icon while a site is connected leaves the
    // window hidden.
    options.SetTrayShowsAlways(false);
    emit window->TrayIcon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(window->isVisible());
    options.SetTrayShowsAlways(true);
    emit window->TrayIcon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(window->isVisible());

    // The tray's start-at-login item flips the option.
    const bool before = options.GetRunAtStartup();
    window->OnCommand(cmd_toggle_run_at_startup);
    EXPECT_NE(options.GetRunAtStartup(), before);
    EXPECT_EQ(window->TrayModel().RunAtStartupChecked(), options.GetRunAtStartup());
}

TEST_F(MainWindow, TheProgressWindowStartsOnceWhenTheServiceHasItsBridgeOn)
{
    for (bool on : { false, true }) {
        // The switch is read from this machine-wide key; each pass writes 0 or 1 before the window
        // starts.
        auto settings = platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key);
        ASSERT_TRUE(settings);
        ASSERT_TRUE(settings->set_dword("EnableProgressWindow", on ? 1 : 0));
        started.clear();
        Start();
        // Neither a second initialisation nor a language switch starts another.
        window->Initialize();
        window->OnCommand(cmd_korean);
        EXPECT_EQ(started, on ? std::vector<fs::path> { root.dir() / "program/qmprogress" } : std::vector<fs::path> {})
            << on;
        // The window is reset so the next pass builds a new one with the other setting.
        window.reset();
    }
}

TEST_F(MainWindow, WithoutATrayTheWindowStaysReachable)
{
    // Hide, the window's close and a start meant for the tray leave the window in the tray when
    // there is one, and on the desktop (minimised, or shown) when there is none.
    for (bool tray : { true, false }) {
        // showAtStart false asks for a start in the tray.
        trayAvailable = tray;
        showAtStart = false;
        Start();
        window->ShowAtStart();
        EXPECT_EQ(window->isVisible(), !tray) << tray;
        window->show();
        // Both hide commands act like the close below: hidden when there is a tray, minimised but
        // visible when there is none.
        for (int id : { id_hide, id_hide_title }) {
            window->showNormal();
            window->OnCommand(id);
            EXPECT_EQ(window->isVisible(), !tray) << tray << " " << id;
            EXPECT_EQ(window->isMinimized(), !tray) << tray << " " << id;
        }
        window->showNormal();
        window->close();
        EXPECT_EQ(window->isVisible(), !tray) << tray;
        EXPECT_EQ(window->isMinimized(), !tray) << tray;
        window.reset();
    }
    // With a tray and showAtStart set, the window appears at start.
    showAtStart = true;
    trayAvailable = true;
    Start();
    window->ShowAtStart();
    EXPECT_TRUE(window->isVisible());
}

TEST_F(MainWindow, CommandsOpenTheirDialogs)
{
    Start();
    Select(u"Group");
    // With a folder selected, no dialog runs at all.
    window->OnCommand(id_advanced);
    EXPECT_TRUE(dialogs.empty()) << "only a site has advanced options";
    Select(u"Work");
    // Each command id and its tray counterpart open the same dialog; all of them run through the
    // runDialog hook and are rejected.
    for (int id : { id_about, cmd_about, id_options, cmd_options, id_advanced })
        window->OnCommand(id);
    EXPECT_EQ(dialogs, (std::vector<std::string> { typeid(CAboutDlg).name(), typeid(CAboutDlg).name(),
                                                   typeid(CConfigDlg).name(), typeid(CConfigDlg).name(),
                                                   typeid(CAdvanceDlg).name() }));
}

TEST_F(MainWindow, HelpOpensThePacksPageInTheBrowser)
{
    // Each pack's page, written where the browser can read it; a switch brings the other page.
    Start();
    // The page is written into the app data folder so the browser can read it.
    const fs::path page = appFolder / "help/Quillmap.html";
    auto written = [&] {
        std::ifstream in(page, std::ios::binary);
        return QString::fromUtf8(QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {})));
    };
    for (auto [command, language, title] : { std::tuple { id_help, cmd_english, "<title>Quillmap Help</title>" },
                                             std::tuple { cmd_help, cmd_korean, "<title>Quillmap 도움말</title>" } }) {
        // The language switch comes first, so the page written next is that pack's.
        window->OnCommand(language);
        opened.clear();
        window->OnCommand(command);
        EXPECT_EQ(opened, std::vector<fs::path> { page }) << title;
        // The page is checked by its title, read back as UTF-8.
        EXPECT_TRUE(written().contains(QString::fromUtf8(title))) << title;
    }
}

TEST_F(MainWindow, StatusWindowShowsFromTheTrayAndAfterAConnect)
{
    // With this option set, a connect shows the status window with the connected site in its first
    // row.
    options.SetSelectInStatus(true);
    Start();
    ASSERT_TRUE(window->StatusWindow());
    EXPECT_FALSE(window->StatusWindow()->isVisible());
    Select(u"Work");
    window->OnCommand(id_connect);
    EXPECT_TRUE(window->StatusWindow()->isVisible()) << "shown after the connect with the option set";
    EXPECT_EQ(window->StatusWindow()->GetSiteAt(0), Record(u"Work"));

    window->StatusWindow()->hide();
    window->OnCommand(cmd_show_status);
    EXPECT_TRUE(window->StatusWindow()->isVisible());
    window->StatusWindow()->hide();
    QMenu* popup = TraySubmenu("Q: Work");
    ASSERT_TRUE(popup);
    // The popup's first action shows the status window.
    window->OnCommand(popup->actions()[0]->data().toInt());
    EXPECT_TRUE(window->StatusWindow()->isVisible());
}

TEST_F(MainWindow, MenuButtonCommandsReachTheRouter)
{
    Start();
    // The menu runs its own loop; pick "English" from its language pop-up once it shows.
    options.SetLanguage(1);
    WhenMenuShows([](QMenu* menu) {
        for (QAction* a : menu->actions())
            if (a->menu())
                for (QAction* item : a->menu()->actions())
                    if (item->data().toInt() == cmd_english) {
                        item->trigger();
                        menu->close();
                        return;
                    }
        ADD_FAILURE() << "no English item";
        menu->close();
    });
    // The menu runs its own loop; OnCommand returns once WhenMenuShows has closed it.
    window->OnCommand(id_menu_button);
    EXPECT_EQ(options.GetLanguage(), 0);
}

// The language pop-up marks the language in use, and only it.
TEST_F(MainWindow, TheLanguageMenuMarksTheLanguageInUse)
{
    Start();
    for (int language : { 0, 1 }) {
        // The language is switched first, then the language pop-up is read: only the item of the
        // language in use may be checked.
        window->OnCommand(language == 1 ? cmd_korean : cmd_english);
        std::map<int, bool> marked;
        WhenMenuShows([&](QMenu* menu) {
            for (QAction* a : menu->actions())
                if (a->menu())
                    for (QAction* item : a->menu()->actions())
                        if (const int id = item->data().toInt(); id == cmd_korean || id == cmd_english)
                            marked[id] = item->isCheckable() && item->isChecked();
            menu->close();
        });
        window->OnCommand(id_menu_button);
        EXPECT_EQ(marked, (std::map<int, bool> { { cmd_korean, language == 1 }, { cmd_english, language == 0 } }))
            << language;
    }
}

TEST_F(MainWindow, LabelEditOfAConnectedSiteIsRefused)
{
    Start();
    Select(u"Work");
    window->OnCommand(id_connect);
    // A connected site's label is not offered for editing: the begin veto shows text 157 and no
    // editor opens.
    window->OnCommand(id_rename);
    EXPECT_EQ(shown.back().text, lang::text(157));
    EXPECT_FALSE(window->Tree()->IsEditingLabel());
}

TEST_F(MainWindow, ExportAndImportOfTheSiteList)
{
    Start();
    const fs::path other = root.dir() / "other.ini";
    chosenFile = QString::fromStdString(other.string());
    // chosenFile answers the file prompt, so the export writes there.
    window->OnCommand(id_export);
    ASSERT_TRUE(fs::exists(other));

    // Import replaces the tree, but not while a site is connected.
    SiteTree replacement;
    replacement.InsertItem(nullptr, Folder(u"Imported"), SiteTree::image_top);
    SaveSiteList(replacement, other, SiteCipher::FromSettings());
    Select(u"Work");
    window->OnCommand(id_connect);
    // With Work connected the import is refused, and the tree keeps Work.
    window->OnCommand(id_import);
    EXPECT_TRUE(Item(u"Work"));
    window->OnCommand(Record(u"Work")->DisconnectCmdId);
    // The import is tried again only once every site is disconnected.
    ASSERT_TRUE(Wait([&] { return window->Connected().empty(); }));
    window->OnCommand(id_import);
    EXPECT_EQ(window->Tree()->RootItem()->text(0), "Imported");
    // The imported tree holds only a top-level folder, so the tray has no site items.
    EXPECT_TRUE(window->TrayModel().SiteItems().empty());

    // Without a site list of the user's own, import does nothing.
    fs::remove(appFolder / "QMSites.ini");
    SaveSiteList(sites, other, SiteCipher::FromSettings());
    // QMSites.ini is gone, so this import leaves the Imported tree in place.
    window->OnCommand(id_import);
    EXPECT_EQ(window->Tree()->RootItem()->text(0), "Imported");
}

TEST_F(MainWindow, ExitSavesAndShutsTheLibraryDownButNotDuringAConnect)
{
    Start();
    QSignalSpy finished(window.get(), &QDialog::finished);

    // An exit asked for while a mount runs is refused.
    api.release_ = false;
    Select(u"Work");
    // This is queued to run inside the connect's loop while the mount is held: the exit there is
    // refused, and then the mount is let go.
    QTimer::singleShot(0, [&] {
        window->OnCommand(cmd_exit);
        EXPECT_EQ(finished.count(), 0);
        EXPECT_EQ(api.shutdowns, 0);
        api.Release();
    });
    window->OnCommand(id_connect);
    ASSERT_TRUE(window->IsSiteConnected(u"Work"));

    // Both files are removed so the checks below prove the exit wrote them again.
    fs::remove(appFolder / "Option.cfg");
    fs::remove(appFolder / "QMSites.ini");
    window->OnCommand(cmd_exit);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(api.shutdowns, 1);
    EXPECT_TRUE(fs::exists(appFolder / "Option.cfg"));
    EXPECT_TRUE(fs::exists(appFolder / "QMSites.ini"));
    COption saved;
    ASSERT_TRUE(saved.Load(appFolder));
    // The last site connected is kept in the saved options.
    EXPECT_EQ(saved.GetLastSite(), u"Work");
}

TEST_F(MainWindow, LanguageSwitchRedrawsTextsAndKeepsConnectedSites)
{
    Start();
    Select(u"Work");
    window->OnCommand(id_connect);
    // English text 133 is kept to show that the tray's first title changes with the language.
    const QString english = lang::text(133);
    window->OnCommand(cmd_korean);
    EXPECT_EQ(options.GetLanguage(), 1);
    ASSERT_EQ(lang::current_language(), lang::korean);
    EXPECT_NE(TrayTitles()[0], english);
    EXPECT_EQ(TrayTitles()[0], lang::text(133));
    EXPECT_TRUE(TraySubmenu("Q: Work")) << "a rebuilt menu keeps the connected site";
    // The connect button of a connected site shows text 142 in the new language.
    EXPECT_EQ(Control<QAbstractButton>(id_connect)->text(), lang::text(142)) << "the connected site's caption";
    window->OnCommand(cmd_english);
    EXPECT_EQ(options.GetLanguage(), 0);
}

// The three command buttons are captioned from the string table; connect and disconnect differ
// in caption and picture.
TEST_F(MainWindow, TheDriveBoxShowsTheSitesOwnLetterConnectedOrTaken)
{
    Start();
    auto* drive = Control<QComboBox>(id_combo_drive);
    Select(u"Work");
    window->OnCommand(id_connect);
    ASSERT_TRUE(window->IsSiteConnected(u"Work"));
    // A connected site keeps showing its own letter, and the box is locked while it is connected.
    EXPECT_EQ(drive->currentText(), "Q:");
    Select(u"Ftp");
    EXPECT_EQ(drive->currentText(), "R:");
    // The letter another site is connected on is left out of this site's box.
    EXPECT_EQ(drive->findText("Q:"), -1) << "a letter in use is offered to no other site";
    Select(u"Work");
    EXPECT_EQ(drive->currentText(), "Q:");
    EXPECT_FALSE(drive->isEnabled());

    // A site stored on a letter another site now uses keeps showing it, and its connect is
    // answered with the letter-in-use message: no letter the user did not choose is used.
    Record(u"Inner")->Drive = u"Q:";
    // Inner is given Q: directly in its record, the letter Work holds.
    Select(u"Inner");
    EXPECT_EQ(drive->currentText(), "Q:");
    EXPECT_TRUE(drive->isEnabled());
    // The library answers letter in use: the mount was tried on Q:, the message names it, and the
    // record keeps Q:.
    api.mountResult = ResultLetterInUse;
    shown.clear();
    window->OnCommand(id_connect);
    EXPECT_EQ(api.mountedDrive, "Q:");
    EXPECT_FALSE(window->IsSiteConnected(u"Inner"));
    EXPECT_TRUE(Shows(Format(151, { "Q:", ToQ(ApiResultText(ResultLetterInUse)) })));
    EXPECT_TRUE(ToQ(ApiResultText(ResultLetterInUse)).contains("already in use"));
    EXPECT_EQ(Record(u"Inner")->Drive, u"Q:");
    Select(u"Ftp");
    EXPECT_EQ(drive->findText("Q:"), -1) << "the letter shown for one site goes with it";
}

TEST_F(MainWindow, TheKindBoxHasItsOwnCaptionAndAnUntypedPortFollowsIt)
{
    Start();
    // Labels 1105 and 1106 carry strings 223 and 224, which must differ.
    EXPECT_EQ(Control<QLabel>(1105)->text(), lang::text(223));
    EXPECT_EQ(Control<QLabel>(1106)->text(), lang::text(224));
    EXPECT_NE(lang::text(224), lang::text(223));
    auto* type = Control<QComboBox>(id_combo_type);
    auto* port = Control<QLineEdit>(id_edit_port);
    // A new site starts with port 21 and no port typed.
    window->OnCommand(id_new_site);
    ASSERT_EQ(port->text(), "21");
    struct Choice {
        int kind;
        const char* port;
    };
    // While the port is untyped, kind 1 shows 80 and kind 0 shows 21, back and forth.
    for (auto [kind, expected] : { Choice { 1, "80" }, Choice { 0, "21" }, Choice { 1, "80" } }) {
        type->setCurrentIndex(kind);
        emit type->activated(kind);
        EXPECT_EQ(port->text(), expected) << kind;
    }
    // A port the user typed stays, whatever the kind.
    port->clear();
    // keyClicks types like a user, which marks the port as typed.
    QTest::keyClicks(port, "8443");
    type->setCurrentIndex(0);
    emit type->activated(0);
    EXPECT_EQ(port->text(), "8443");
    // So does a site's own port that is no kind's default.
    Select(u"Work");
    // 8080 is neither 80 nor 21, so it stays when the kind changes.
    type->setCurrentIndex(0);
    emit type->activated(0);
    EXPECT_EQ(port->text(), "8080");
}

TEST_F(MainWindow, StoreRefusesASiteWithoutAnAddressAsConnectDoes)
{
    Start();
    Select(u"Ftp");
    // With no address, the store shows text 155, the same refusal as a connect, and writes nothing
    // from the fields.
    Control<QLineEdit>(id_edit_addr)->clear();
    Control<QLineEdit>(id_edit_port)->setText("2121");
    shown.clear();
    window->OnCommand(id_store);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown.back().text, lang::text(155));
    EXPECT_EQ(Record(u"Ftp")->Addr, u"127.0.0.1");
    EXPECT_EQ(Record(u"Ftp")->Port, 21) << "nothing of the fields is stored";
    // The saved file still has the old address and port.
    auto saved = LoadSiteList(appFolder / "QMSites.ini", u"x", SiteCipher::FromSettings());
    auto* stored = SiteTree::FindItemByName(saved.tree.FirstTopLevel(), u"Ftp");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->info.Addr, u"127.0.0.1");
    EXPECT_EQ(stored->info.Port, 21);

    // A folder has no address to ask for.
    Select(u"Group");
    // A folder is stored without any address prompt.
    Control<QLineEdit>(id_edit_name)->setText("Team");
    shown.clear();
    window->OnCommand(id_store);
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(Item(u"Team"));
}

TEST_F(MainWindow, LongSiteNamesKeepTheTrayMenusNarrow)
{
    // Over 200 characters, far wider than the menu allows.
    const std::u16string longName = u"Archive of the quarterly reports " + std::u16string(200, u'x') + u" end";
    sites.InsertItem(sites.FirstTopLevel(), Site(longName, 0, u"T:"), SiteTree::image_site);
    Start();
    QMenu* submenu = TraySubmenu(lang::text(135));
    ASSERT_TRUE(submenu);
    bool found = false;
    for (QAction* a : submenu->actions()) {
        // Each site item must fit within max_site_menu_text_px in the submenu's font.
        EXPECT_LE(QFontMetrics(submenu->font()).horizontalAdvance(a->text()), COpenQuillmapDlg::max_site_menu_text_px)
            << a->text().toStdString();
        if (a->text().startsWith("Archive of") && a->text().endsWith(" end")) found = true;
    }
    EXPECT_TRUE(found) << "the name is cut in its middle, its start and end kept";
    // The test allows 120 pixels beyond the text limit for the menu around the text.
    EXPECT_LE(submenu->sizeHint().width(), COpenQuillmapDlg::max_site_menu_text_px + 120);

    // Its connected popup too.
    Select(longName);
    window->OnCommand(id_connect);
    ASSERT_TRUE(window->IsSiteConnected(longName));
    // The connected site's popup title in the tray menu is held to the same width.
    for (QAction* a : window->TrayMenu()->actions())
        EXPECT_LE(QFontMetrics(window->TrayMenu()->font()).horizontalAdvance(a->text()),
                  COpenQuillmapDlg::max_site_menu_text_px);
}

// Where the desktop has nothing to open a folder or page with, the user is told where it is.
TEST_F(MainWindow, WhatCannotBeOpenedIsNamedInAMessage)
{
    options.SetOpenExplorer(true);
    // Every open fails, so each target must be named in message 711.
    openWorks = false;
    Start();
    window->OnCommand(id_help);
    const fs::path page = appFolder / "help/Quillmap.html";
    EXPECT_TRUE(Shows(Format(711, { QString::fromStdString(page.string()) })));
    Select(u"Work");
    window->OnCommand(id_connect);
    ASSERT_TRUE(window->IsSiteConnected(u"Work"));
    EXPECT_TRUE(Shows(Format(711, { QString::fromStdString(DriveFolder(u"Q:").string()) })));
    // The status window's Open and the about box's home page go the same way.
    shown.clear();
    window->StatusWindow()->SelectSite(u"Work");
    // Control 1065 of the status window opens the selected site's drive.
    auto* open = lang::ctl<QAbstractButton>(window->StatusWindow(), 1065);
    ASSERT_TRUE(open);
    open->click();
    EXPECT_TRUE(Shows(Format(711, { QString::fromStdString(DriveFolder(u"Q:").string()) })));
    shown.clear();
    // Inside the runDialog hook, the about box is shown, its control 1078 is clicked, and the box
    // is hidden again.
    runDialog = [](QDialog& dialog) {
        dialog.show();
        if (auto* home = lang::ctl<QAbstractButton>(&dialog, 1078)) home->click();
        dialog.hide();
        return int(QDialog::Accepted);
    };
    window->OnCommand(id_about);
    ASSERT_FALSE(shown.empty());
    // The page that posts the home page's form is a file of the user's: the message names it.
    EXPECT_TRUE(shown.back().text.contains(QString::fromLatin1(home_page_file_name))) << shown.back().text.toStdString();

    // Opened: no word.
    openWorks = true;
    shown.clear();
    window->OnCommand(id_help);
    EXPECT_TRUE(shown.empty());
}

// Relative luminance contrast of two colours, as the accessibility guidelines define it.
double Contrast(QColor a, QColor b)
{
    // Each channel is linearised and then weighted; the ratio runs from 1 for equal colours to 21
    // for black on white, that is (1 + 0.05) / (0 + 0.05).
    const auto luminance = [](QColor c) {
        const auto channel = [](int v) {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Each tree picture keeps its outline on the blue of a selected row: the outermost pixels of the
// picture as a selected row shows it stand out from the selection colour.
TEST_F(MainWindow, TreePicturesStandOutOnTheSelection)
{
    Start();
    // The active highlight colour, the one a selected row shows.
    const QColor selection = window->Tree()->palette().color(QPalette::Active, QPalette::Highlight);
    for (std::u16string_view name : { u"Sites", u"Work", u"Group" }) {
        const QIcon icon = Item(name)->icon(0);
        // The icon's selected-mode picture is painted on a 16 by 16 square of that colour, as the
        // row shows it.
        QImage shown(16, 16, QImage::Format_RGB32);
        shown.fill(selection);
        QPainter painter(&shown);
        painter.drawPixmap(0, 0, icon.pixmap(16, QIcon::Selected));
        painter.end();
        // The outline: each row's leftmost and rightmost pixel that is not the selection.
        int outline = 0, standing = 0;
        for (int y = 0; y < 16; ++y) {
            int first = -1, last = -1;
            for (int x = 0; x < 16; ++x)
                if (QColor(shown.pixel(x, y)) != selection) {
                    if (first < 0) first = x;
                    last = x;
                }
            // Each row gives at most two outline pixels, and each must reach a contrast of 3 with
            // the selection.
            for (int x : { first, last })
                if (x >= 0) {
                    ++outline;
                    standing += Contrast(shown.pixel(x, y), selection) >= 3;
                }
        }
        // More than 10 outline pixels shows the icon drew something, and every one of them must
        // stand out.
        ASSERT_GT(outline, 10) << std::string(name.begin(), name.end());
        EXPECT_EQ(standing, outline) << std::string(name.begin(), name.end());
    }
}

// An address pasted whole fills the kind, port and login and connects where it says; one naming a
// port out of range is refused with the port prompt and mounts nothing.
TEST_F(MainWindow, APastedAddressFillsTheFieldsAndABadPortIsRefused)
{
    Start();
    Select(u"Work");
    auto* addr = Control<QLineEdit>(id_edit_addr);
    addr->setText(QStringLiteral("ftp://ann:pw@127.0.0.1:2121/in"));
    window->OnCommand(id_connect);
    ASSERT_TRUE(window->IsSiteConnected(u"Work"));
    EXPECT_EQ(api.mountedUrl, "ftp://127.0.0.1:2121/in");
    EXPECT_EQ(addr->text(), "127.0.0.1/in");
    EXPECT_EQ(Control<QLineEdit>(id_edit_port)->text(), "2121");
    EXPECT_EQ(Control<QComboBox>(id_combo_type)->currentIndex(), 0);
    EXPECT_EQ(Control<QLineEdit>(id_edit_id)->text(), "ann");
    EXPECT_EQ(Record(u"Work")->PWD, u"pw");

    Select(u"Ftp");
    // 99999 has five digits but is above 65535, so the connect stops with one warning, mounts
    // nothing and leaves the record as it was.
    addr->setText(QStringLiteral("127.0.0.1:99999"));
    const int mounts = api.mounts;
    shown.clear();
    window->OnCommand(id_connect);
    EXPECT_FALSE(window->IsSiteConnected(u"Ftp"));
    EXPECT_EQ(api.mounts, mounts);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].icon, QMessageBox::Warning);
    EXPECT_EQ(Record(u"Ftp")->Addr, u"127.0.0.1") << "the record is left as it was";
}

// The opener answers late: "could not open" arrives while the "now available" box is open, and
// shows once that box is closed, never over it.
TEST_F(MainWindow, OneMessageAtATimeAfterAConnect)
{
    options.SetOpenExplorer(true);
    openAnswersLate = true;
    Start();
    const QString available = Format(153, { "127.0.0.1", "Q:", QString::fromStdString(DriveFolder(u"Q:").string()) });
    // Runs the kept failure while the available box is open, as a late opener would answer.
    whileShown = [&](const QString& text) {
        if (text == available && lateAnswer) std::exchange(lateAnswer, nullptr)();
    };
    Select(u"Work");
    window->OnCommand(id_connect);
    ASSERT_TRUE(window->IsSiteConnected(u"Work"));
    // Two boxes are shown, the available one first, and never two at once.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, available);
    EXPECT_EQ(shown[1].text, Format(711, { QString::fromStdString(DriveFolder(u"Q:").string()) }));
    EXPECT_EQ(mostBoxesOpen, 1);

    // With no box open, the late answer shows at once.
    shown.clear();
    window->OnCommand(id_help);
    ASSERT_TRUE(lateAnswer);
    // No box is open now, so the failure shows as soon as it is run.
    std::exchange(lateAnswer, nullptr)();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, Format(711, { QString::fromStdString((appFolder / "help/Quillmap.html").string()) }));
}

// No update address is set in the test's machine settings: a check asked for says updates are not
// set up, in either language; the automatic check at start says nothing.
TEST_F(MainWindow, CheckForUpdatesWithoutAnUpdateSourceSaysSo)
{
    // startUpdater on lets the check run; with no update source it ends in message 712.
    startUpdater = true;
    Start();
    for (int language : { 0, 1 }) {
        window->OnCommand(language == 1 ? cmd_korean : cmd_english);
        shown.clear();
        window->OnCommand(cmd_check_updates);
        // The answer comes through the event loop, so the test waits for a box.
        ASSERT_TRUE(Wait([&] { return !shown.empty(); }));
        EXPECT_EQ(shown.front().text, lang::text(712));
        EXPECT_FALSE(lang::text(712).isEmpty());
        EXPECT_EQ(shown.front().icon, QMessageBox::Information);
        EXPECT_EQ(shown.size(), 1u);
    }
    EXPECT_EQ(lang::text(712), QStringLiteral("이 설치에는 업데이트가 설정되어 있지 않습니다."));
}

TEST_F(MainWindow, CommandButtonsCarryTheirCaptionsAndConnectLook)
{
    Start();
    Select(u"Work");
    auto* connect = Control<CxSkinButton>(id_connect);
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(Control<QAbstractButton>(id_store)->text(), lang::text(707));
    EXPECT_EQ(Control<QAbstractButton>(id_hide)->text(), lang::text(171));
    EXPECT_EQ(connect->text(), lang::text(135));
    // The idle look is kept for comparison after the connect and after the disconnect.
    const QImage idle = connect->grab().toImage();

    window->OnCommand(id_connect);
    ASSERT_TRUE(window->IsSiteConnected(u"Work"));
    EXPECT_EQ(connect->text(), lang::text(142));
    EXPECT_NE(connect->grab().toImage(), idle);
    // A point 12 pixels in from the left at mid height falls on the button's picture and is
    // compared with bitmap 336's pixel there.
    const QPoint picture(12, connect->height() / 2);
    EXPECT_EQ(connect->grab().toImage().pixel(picture), lang::bitmap(336).toImage().pixel(picture));

    window->OnCommand(Record(u"Work")->DisconnectCmdId);
    ASSERT_TRUE(Wait([&] { return !window->IsSiteConnected(u"Work"); }));
    EXPECT_EQ(connect->text(), lang::text(135));
    // After the disconnect, the button looks exactly as it did before the connect.
    EXPECT_EQ(connect->grab().toImage(), idle);
}

} // namespace
} // namespace main_window
