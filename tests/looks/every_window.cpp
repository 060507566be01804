/*
 * Builds each GUI window the looks tests examine, fills it with one sample site and shows it,
 * recording each under a name. The constructor writes a site list and options into a temporary app
 * folder, then creates the main window with an environment whose message boxes, folder opening and
 * dialog runs return at once, and a fake drive API that reports the site's drive as mounted.
 * Dialogs go through Keep, which shows them and moves their ownership into owned_. The progress
 * window belongs to the progress manager and is found again by object name. The destructor
 * destroys the progress window, then the owned dialogs, then the main window.
 */
#include "tests/looks/every_window.hpp"

#include "gui/about/about_dlg.hpp"
#include "gui/dialogs/advance_dialog.hpp"
#include "gui/dialogs/config_dialog.hpp"
#include "gui/dialogs/login_dialog.hpp"
#include "gui/dialogs/mounting_dialog.hpp"
#include "gui/dialogs/status_dialog.hpp"
#include "gui/main/main_window.hpp"
#include "gui/sites/site_cipher.hpp"
#include "gui/sites/site_list_file.hpp"
#include "gui/updater/update_dialog.hpp"
#include "progress/progress_manager.hpp"
#include "progress/progress_texts.hpp"
#include "progress/qt_progress_view.hpp"

#include <QApplication>
#include <QTest>
#include <QTreeWidget>

namespace {

// Callbacks for the progress manager: no cancel is asked for, reports are dropped, attaching
// succeeds and log lines are discarded.
bool NoCancel(void*) { return false; }
void NoReports(bool) {}
bool Attach() { return true; }
void NoLog(const char*, ...) {}

// Returns the first top-level widget with this object name, or null when none has it.
QWidget* TopLevel(const char* name)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(name)) return w;
    return nullptr;
}

} // namespace

// The returned pointer stays valid until the destructor clears owned_, so callers may go on
// setting up a dialog after it is shown.
template <class T>
T* EveryWindow::Keep(std::string name, std::unique_ptr<T> window)
{
    T* raw = window.get();
    raw->show();
    windows_.push_back({ std::move(name), raw });
    owned_.push_back(std::move(window));
    return raw;
}

EveryWindow::EveryWindow()
{
    // A plain site, not a folder; the status map and the login and advanced dialogs hold its
    // address.
    site_.IsFolder = 0;
    site_.Name = u"Work";
    site_.Addr = u"dav.example.org";
    site_.Port = 8080;
    site_.Type = 1;
    site_.Drive = u"Q:";
    site_.ID = u"user";
    site_.PWD = u"secret";
    connected_[site_.Name] = &site_;

    // The site list and options are written before the main window is built, and that window is
    // given this same folder as its app data folder.
    const std::filesystem::path app = root_.dir() / "app";
    std::filesystem::create_directories(app);
    SiteTree tree;
    SiteInfo top;
    top.Name = u"Sites";
    SiteInfo group;
    group.Name = u"Group";
    // A "Sites" top item with the sample site and an empty group under it.
    auto* item = tree.InsertItem(nullptr, top, SiteTree::image_top);
    tree.InsertItem(item, site_, SiteTree::image_site);
    tree.InsertItem(item, group, SiteTree::image_folder);
    SaveSiteList(tree, app / "QMSites.ini", SiteCipher::FromSettings());
    options_.SetOpenExplorer(false);
    options_.SetRunAtStartup(false);
    options_.SetLanguage(lang::current_language());
    options_.Save(app);

    // Message boxes answer Ok and modal dialogs are rejected at once, so nothing waits for a user.
    COpenQuillmapDlg::Environment env = COpenQuillmapDlg::DefaultEnvironment();
    env.messageBox = [](QWidget*, const QString&, const QString&, QMessageBox::Icon, QMessageBox::StandardButtons) {
        return QMessageBox::Ok;
    };
    env.openFolder = [](const std::filesystem::path&, std::function<void()>) {};
    env.runDialog = [](QDialog&) { return int(QDialog::Rejected); };
    env.appDataFolder = app;
    env.programFolder = root_.dir() / "program";
    env.startUpdater = false;
    // The site's drive is mounted: the window takes it as connected.
    api_.drives = u"Q";
    api_.params[u'Q'] = u"PE;" + site_.Name;
    main_ = std::make_unique<COpenQuillmapDlg>(options_, api_, std::move(env), false);
    // The main window is shown and listed only when Initialize succeeds. Otherwise Windows() holds
    // 8 entries instead of 9 (main, seven kept dialogs, progress), which the looks test's count
    // catches.
    if (main_->Initialize()) {
        // Lets the tree fill before the site's item is looked up and selected.
        QCoreApplication::processEvents();
        main_->Tree()->setCurrentItem(main_->Tree()->FindItemByName(main_->Tree()->RootItem(), site_.Name));
        main_->show();
        windows_.push_back({ "main", main_.get() });
    }

    Keep("options", std::make_unique<CConfigDlg>(options_, nullptr, app));

    auto status = std::make_unique<CStatusDlg>();
    status->SetSiteMap(&connected_);
    CStatusDlg* shown_status = Keep("status", std::move(status));
    shown_status->AddSite(site_.Name);
    shown_status->SelectSite(site_.Name);

    auto mounting = std::make_unique<CMountingDlg>();
    CMountingDlg* shown_mounting = Keep("mounting", std::move(mounting));
    shown_mounting->SetProgress(30, u"Starting Driver...");

    auto login = std::make_unique<CLoginDlg>();
    login->SetSite(&site_);
    Keep("login", std::move(login));
    auto advanced = std::make_unique<CAdvanceDlg>();
    advanced->SetSite(&site_);
    Keep("advanced", std::move(advanced));
    Keep("about", std::make_unique<CAboutDlg>());
    Keep("update", std::make_unique<updater::CUpdateDlg>(&updateUser_));

    const GuiCallbacks callbacks { NoCancel, NoReports, Attach, NoLog };
    progress_ = std::make_unique<CProgressManager>(
        callbacks, [](CProgressManager& manager) { return std::make_unique<QtProgressView>(manager); });
    progress_->SetStateWords(lang::text(709).toStdU16String(), lang::text(710).toStdU16String());
    progress_->CreateWindow();
    progress_->ShowWindow();
    // One being cancelled and one that cannot be stopped; the upload after them selected, so its
    // Cancel button is enabled.
    static char cancelling, cannot;
    progress_->SetCancelTexts(progress_texts::CancelTextsOfPack());
    // 300 MiB of 700 MiB, that is 314572800 of 734003200 bytes, then a cancel is asked from its
    // row.
    progress_->BeginOperation(&cancelling, 2, u"/root/.quillmap/drives/Q/backup/disk.img", 0);
    progress_->UpdateOperation(&cancelling, 300ull << 20, 700ull << 20, 0);
    progress_->CancelFromRow(&cancelling);
    progress_->BeginOperation(&cannot, 2, u"/root/.quillmap/drives/Q/notes.txt", 0);
    progress_->UpdateOperation(&cannot, 4096, 10000, 0);
    progress_->CancelFromRow(&cannot);
    // This answer marks the second row as one that runs to its end.
    progress_->OnCancelAnswer(&cannot, qmgui::cancel_runs_to_end);
    // A file going up while it is written, and one whose upload waits for its writer.
    static char upload, waiting;
    progress_->BeginOperation(&upload, 2, u"/root/.quillmap/drives/Q/reports/2026 summary.pdf", 0);
    progress_->UpdateOperation(&upload, 90ull << 20, 198ull << 20, 0);
    progress_->BeginOperation(&waiting, 2, u"/root/.quillmap/drives/Q/video/capture.mkv", 0);
    progress_->UpdateOperation(&waiting, 12ull << 20, 12ull << 20, 1);
    // Rows follow the order of BeginOperation calls, so row 2 is the upload, the third operation
    // begun.
    if (QWidget* window = TopLevel("IDD_PROGRESS_DLG")) {
        if (auto* list = window->findChild<QTreeWidget*>("c1012")) list->setCurrentItem(list->topLevelItem(2));
        windows_.push_back({ "progress", window });
    }

    QCoreApplication::processEvents();
    // The result is ignored: a window not exposed in time stays listed. Events are processed again
    // afterwards so pending paints finish before any grab.
    for (const Shown& s : windows_) (void)QTest::qWaitForWindowExposed(s.window);
    QCoreApplication::processEvents();
}

EveryWindow::~EveryWindow()
{
    if (progress_) progress_->DestroyWindow();
    owned_.clear();
    main_.reset();
}
