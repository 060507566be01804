// The main window connects a WebDAV site end to end: the real service program and the driver it
// starts, Apache mod_dav, and the window's own connect path through the real client library. The
// drive letter leads to a live mount whose files read back, and a disconnect from the tray takes
// it away.

#include "desktop/app_folders.hpp"
#include "desktop/lang_pack.hpp"
#include "gui/app/startup.hpp"
#include "gui/main/drive_letters.hpp"
#include "gui/main/main_window.hpp"
#include "gui/sites/site_list_file.hpp"
#include "platform/codepage.hpp"
#include "tests/drive/quillmap_drive.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/dav_server.hpp"
#include "tests/support/ftp_server.hpp"

#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// Reads the whole file as raw bytes through its stream buffer. A file that cannot be opened gives
// an empty string, so a missing file shows up as a failed comparison rather than an exception.
std::string ReadAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Fixture that skips when Apache or a drive prerequisite is missing. It starts the drive host and
// an Apache WebDAV server holding hello.txt, then saves a site list with one WebDAV site, Work, on
// Q:, before any window exists.
class GuiConnect : public testing::Test {
protected:
    void SetUp() override
    {
        // The host is made before the server, and TearDown releases them in the reverse order.
        if (auto missing = quillmap_drive_host::missing_prerequisite(); !missing.empty()) GTEST_SKIP() << missing;
        if (!dav_server::installed(dav_server::kind::apache)) GTEST_SKIP() << "no Apache";
        host = std::make_unique<quillmap_drive_host>();
        server = std::make_unique<dav_server>(dav_server::kind::apache);
        // The text of this file is compared verbatim after it is read back through the mounted
        // drive in several tests.
        server->write_file("hello.txt", "hello through the window");
        // Language 0 from QM_LANG_DIR must load, or the test stops before any site list is
        // written.
        ASSERT_TRUE(lang::load_language(0, QM_LANG_DIR));

        // The folder the program itself uses, under the test's QUILLMAP_ROOT.
        appFolder = GetAppDataFolder();
        // An empty folder would turn the site list path below into a relative one, so the test
        // stops instead.
        ASSERT_FALSE(appFolder.empty());
        // The list is a tree: a top-level folder, Sites, with Work inside it. The tests find Work
        // by name from the tree's root.
        SiteTree tree;
        SiteInfo top;
        top.Name = u"Sites";
        auto* folder = tree.InsertItem(nullptr, top, SiteTree::image_top);
        SiteInfo work;
        // IsFolder 0 marks Work as a site. The start-up test relies on this to set IsRun on sites
        // only.
        work.IsFolder = 0;
        work.Name = u"Work";
        work.Addr = u"127.0.0.1";
        // The port and credentials are read from the running server, so they exist only after the
        // server above has started.
        work.Port = server->port();
        // Type 1 is the kind the pasted-address test expects the window to keep for a WebDAV
        // connect; the FTP site below uses 0.
        work.Type = 1;
        work.Drive = u"Q:";
        // The UTF-8 user and password from the server become the UTF-16 fields the site record
        // holds.
        work.ID = platform::utf8_to_utf16(server->user());
        work.PWD = platform::utf8_to_utf16(server->password());
        tree.InsertItem(folder, work, SiteTree::image_site);
        // Saved as QMSites.ini in the app folder, with the cipher taken from settings. Both the
        // window and the tray program started later read this file.
        SaveSiteList(tree, appFolder / "QMSites.ini", SiteCipher::FromSettings());
        // The tree stays in the fixture so a test can add a site and save the list again before it
        // starts the window.
        sites = std::move(tree);
    }

    // The window on the test's site list; message boxes and the file manager are recorded.
    void StartWindow()
    {
        // Starts from the default environment and overrides only the message box, the folder
        // opener, the app folder and the updater flag.
        COpenQuillmapDlg::Environment env = COpenQuillmapDlg::DefaultEnvironment();
        // Each message box text is recorded and answered Ok at once. A failed connect prints the
        // last recorded text.
        env.messageBox = [this](QWidget*, const QString& text, const QString&, QMessageBox::Icon,
                                QMessageBox::StandardButtons) {
            shown.push_back(text);
            return QMessageBox::Ok;
        };
        // Records each folder the window asks to open. When openWorks is false, it calls the
        // failure callback if one was given.
        env.openFolder = [this](const fs::path& p, std::function<void()> failed) {
            opened.push_back(p);
            if (!openWorks && failed) failed();
        };
        env.appDataFolder = appFolder;
        env.startUpdater = false;
        // The window takes the fixture's options and api. It is the first thing TearDown releases,
        // so both outlive it.
        window = std::make_unique<COpenQuillmapDlg>(options, api, std::move(env), true);
        // Initialize must succeed before any command is sent.
        ASSERT_TRUE(window->Initialize());
    }

    void TearDown() override
    {
        // The window goes first, so its connections close while the server and the driver's host
        // still exist.
        window.reset();
        server.reset();
        host.reset();
    }

    std::unique_ptr<quillmap_drive_host> host;
    SiteTree sites;
    std::unique_ptr<dav_server> server;
    fs::path appFolder;
    COption options;
    main_window::QmapiDriveApi api;
    std::unique_ptr<COpenQuillmapDlg> window;
    // Every message box text shown by the window, in order.
    std::vector<QString> shown;
    // Every folder the window asked to open, in order.
    std::vector<fs::path> opened;
    // When false, the folder opener reports failure through its callback.
    bool openWorks = true;
};

TEST_F(GuiConnect, WebDavSiteMountsAsItsLetterAndGoesOnDisconnect)
{
    StartWindow();
    auto* tree = window->Tree();
    // Work is made the tree's current item before command 1042 is sent.
    tree->setCurrentItem(tree->FindItemByName(tree->RootItem(), u"Work"));
    window->OnCommand(1042);
    // On failure this prints the last message box text, or nothing if none was shown.
    ASSERT_TRUE(window->IsSiteConnected(u"Work")) << (shown.empty() ? "" : shown.back().toStdString());

    // The letter's folder is a path under the host root, media/quillmap/Q. Its symlink target is
    // the mounted volume.
    const fs::path link = main_window::DriveFolder(u"Q:");
    EXPECT_EQ(link, host->root() / "media/quillmap/Q");
    std::error_code ec;
    // Uses the error-code overload, so a missing link fails the assertion with a message instead
    // of throwing.
    const fs::path volume = fs::read_symlink(link, ec);
    ASSERT_FALSE(ec) << ec.message();
    // The link's target must itself be a mount point, not just a folder.
    EXPECT_TRUE(is_mount_point(volume));
    EXPECT_EQ(ReadAll(link / "hello.txt"), "hello through the window");
    // Exactly one folder was opened, and it is the link, not the volume it points to.
    EXPECT_EQ(opened, (std::vector<fs::path> { link })) << "the drive opens in the file manager";
    EXPECT_TRUE(main_window::DriveLetterInUse(u'Q'));

    // Disconnect uses the command id stored in Work's own record.
    window->OnCommand(window->Tree()->RecordOf(tree->FindItemByName(tree->RootItem(), u"Work"))->DisconnectCmdId);
    // Waits up to 30 seconds while Qt processes events, because the disconnect finishes later.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->IsSiteConnected(u"Work"); }, 30000));
    // symlink_status looks at the link itself, so even a dangling link would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    // The unmount can lag behind the link's removal, so it is polled.
    EXPECT_TRUE(eventually([&] { return !is_mount_point(volume); }));
    EXPECT_FALSE(main_window::DriveLetterInUse(u'Q'));
}

// A user pastes the server's whole address, port and folder in it, into Address while the kind box
// still says FTP with its port: the connect goes where the address says, and the fields then show
// the kind, port and address it used.
TEST_F(GuiConnect, APastedAddressWithItsPortConnectsAsMeant)
{
    // This folder and file serve the second case, whose pasted address ends in /team.
    server->make_folder("team");
    server->write_file("team/notes.txt", "in the team folder");
    StartWindow();
    auto* tree = window->Tree();
    auto* addr = lang::ctl<QLineEdit>(window->Form(), 1031);
    auto* port = lang::ctl<QLineEdit>(window->Form(), 1034);
    auto* type = lang::ctl<QComboBox>(window->Form(), 1035);
    ASSERT_TRUE(addr && port && type);
    // Each case holds the text pasted into Address, the text Address must show afterwards, and a
    // file with its content to read through Q:.
    struct Case {
        std::string pasted, shown, file, content;
    };
    const std::string where = "127.0.0.1:" + std::to_string(server->port());
    for (const Case& c : { Case { "http://" + where + "/", "127.0.0.1", "hello.txt", "hello through the window" },
                           Case { "  http://" + where + "/team  ", "127.0.0.1/team", "notes.txt", "in the team folder" } }) {
        tree->setCurrentItem(tree->FindItemByName(tree->RootItem(), u"Work"));
        // Each round resets the kind box to index 0 and the port to 21, which the pasted address
        // must override.
        type->setCurrentIndex(0);
        port->setText(QStringLiteral("21"));
        addr->setText(QString::fromStdString(c.pasted));
        window->OnCommand(1042);
        ASSERT_TRUE(window->IsSiteConnected(u"Work")) << c.pasted << ": " << (shown.empty() ? "" : shown.back().toStdString());
        // The fields show what was used: the bare host with any folder, the server's port, and
        // kind index 1.
        EXPECT_EQ(addr->text().toStdString(), c.shown);
        EXPECT_EQ(port->text().toInt(), server->port());
        EXPECT_EQ(type->currentIndex(), 1);
        // The stored record must agree with the fields, so the changes reach the saved site as
        // well as the form.
        const SiteInfo* stored = tree->RecordOf(tree->FindItemByName(tree->RootItem(), u"Work"));
        EXPECT_EQ(stored->Port, server->port());
        EXPECT_EQ(stored->Type, 1);
        EXPECT_EQ(ReadAll(main_window::DriveFolder(u"Q:") / c.file), c.content) << c.pasted;

        // Disconnects before the next case so that Q: is free to mount again.
        window->OnCommand(stored->DisconnectCmdId);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->IsSiteConnected(u"Work"); }, 60000));
    }
}

TEST_F(GuiConnect, FtpSiteMountsThroughTheWindowToo)
{
    // The FTP server's root lies under the host root.
    fs::create_directories(host->root() / "ftp");
    ftp_server ftp(ftp_server_options { ftp_server_kind::vsftpd, host->root() / "ftp" });
    // The temporary stream closes at the end of the statement, so notes.txt is complete before any
    // connect.
    std::ofstream(ftp.root() / "notes.txt", std::ios::binary) << "over FTP";
    SiteInfo site;
    site.IsFolder = 0;
    site.Name = u"Files";
    site.Addr = u"127.0.0.1";
    site.Port = ftp.port();
    site.Type = 0;
    site.IsPassive = 1;
    site.Drive = u"R:";
    site.ID = platform::utf8_to_utf16(ftp.account().name);
    site.PWD = platform::utf8_to_utf16(ftp.account().password);
    // Files goes under the first top-level item, and the list is saved again so the window starts
    // with both sites.
    sites.InsertItem(sites.FirstTopLevel(), site, SiteTree::image_site);
    SaveSiteList(sites, appFolder / "QMSites.ini", SiteCipher::FromSettings());

    StartWindow();
    auto* tree = window->Tree();
    // As stored, then with the server's address pasted whole while the kind box says WebDAV.
    for (bool pasted : { false, true }) {
        tree->setCurrentItem(tree->FindItemByName(tree->RootItem(), u"Files"));
        if (pasted) {
            lang::ctl<QComboBox>(window->Form(), 1035)->setCurrentIndex(1);
            lang::ctl<QLineEdit>(window->Form(), 1034)->setText(QStringLiteral("80"));
            lang::ctl<QLineEdit>(window->Form(), 1031)->setText(
                QString::fromStdString("ftp://127.0.0.1:" + std::to_string(ftp.port())));
        }
        window->OnCommand(1042);
        // The FTP server's log is appended to the failure message.
        ASSERT_TRUE(window->IsSiteConnected(u"Files")) << pasted << " " << (shown.empty() ? "" : shown.back().toStdString())
                                                       << ftp.log();
        const SiteInfo* stored = tree->RecordOf(tree->FindItemByName(tree->RootItem(), u"Files"));
        // In both rounds the record ends up with Type 0, the FTP port and the bare address.
        EXPECT_EQ(stored->Type, 0);
        EXPECT_EQ(stored->Port, ftp.port());
        EXPECT_EQ(stored->Addr, u"127.0.0.1");
        const fs::path link = main_window::DriveFolder(u"R:");
        EXPECT_EQ(ReadAll(link / "notes.txt"), "over FTP");

        window->OnCommand(stored->DisconnectCmdId);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->IsSiteConnected(u"Files"); }, 60000));
        // R must be free after each round so that the second round can mount it again.
        EXPECT_FALSE(main_window::DriveLetterInUse(u'R'));
    }
}

TEST_F(GuiConnect, ExitTakesTheWindowsDrivesAway)
{
    StartWindow();
    auto* tree = window->Tree();
    tree->setCurrentItem(tree->FindItemByName(tree->RootItem(), u"Work"));
    window->OnCommand(1042);
    ASSERT_TRUE(window->IsSiteConnected(u"Work"));
    const fs::path link = main_window::DriveFolder(u"Q:");
    // symlink_status confirms the link exists before the exit command 50010 is sent.
    ASSERT_TRUE(fs::exists(fs::symlink_status(link)));

    // The drive was mounted to go with the library's connection, which the exit closes.
    window->OnCommand(50010);
    // Polled for up to 20 seconds, because the link goes only after the connection closes.
    EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(link)); }, std::chrono::seconds(20)));
}

TEST_F(GuiConnect, ProgramConnectsItsStartUpSiteAndTheDriveEndsWithIt)
{
    // The program itself, in the tray: its site list holds one site to connect at start.
    for (auto* item : sites.DepthFirst())
        if (!item->info.IsFolder) item->info.IsRun = 1;
    // IsRun is set on every site, with folders skipped, and the list is saved for the child
    // program to read at start.
    SaveSiteList(sites, appFolder / "QMSites.ini", SiteCipher::FromSettings());
    COption saved;
    // The child reads saved options rather than this test's environment hooks, so opening the file
    // manager and running at startup are turned off there.
    saved.SetOpenExplorer(false);
    saved.SetRunAtStartup(false);
    ASSERT_TRUE(saved.Save());

    // The single-instance lock lies in the runtime folder, which a session always has.
    fs::create_directories(InstanceLock::DefaultFolder());
    // Runs the real program with -tray and sends its output to quillmap.out under the host root.
    child_process program({ QM_QUILLMAP, "-tray" }, (host->root() / "quillmap.out").string());
    const fs::path link = main_window::DriveFolder(u"Q:");
    // The mount happens inside the child process, so the test polls the letter for up to 30
    // seconds.
    ASSERT_TRUE(eventually([&] { return main_window::DriveLetterInUse(u'Q'); }, std::chrono::seconds(30)));
    EXPECT_EQ(ReadAll(link / "hello.txt"), "hello through the window");

    // Its drives were mounted to go with it.
    program.stop();
    // Stopping the program must take Q: with it; the letter is polled until it is free.
    EXPECT_TRUE(eventually([&] { return !main_window::DriveLetterInUse(u'Q'); }, std::chrono::seconds(20)));
}

} // namespace
