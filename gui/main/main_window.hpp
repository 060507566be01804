#pragma once
// COpenQuillmapDlg: the program's main window (template 101). It shows the site tree and the
// fields of the selected site, owns the tray icon and its menu, connects and disconnects sites
// through the client library on worker threads, keeps the per-site logs and hosts the status
// window and the updater. Every command, from a button, the tray or the menu button, goes through
// OnCommand by its number.

#include "desktop/option.hpp"
#include "gui/logs/log_manager.hpp"
#include "gui/main/drive_api.hpp"
#include "gui/main/drive_jobs.hpp"
#include "gui/main/site_tree_widget.hpp"
#include "gui/main/tray_menu_model.hpp"
#include "gui/sites/site_cipher.hpp"
#include "gui/skin/dialog_base.hpp"
#include "gui/updater/updater.hpp"

#include <QMessageBox>
#include <QPointer>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QMenu;
class QSystemTrayIcon;

class CStatusDlg;

class COpenQuillmapDlg : public CDialogBase {
public:
    // What the window reaches outside itself; tests replace parts of it.
    struct Environment {
        // A message box; returns the button pressed.
        std::function<QMessageBox::StandardButton(QWidget* owner, const QString& text, const QString& caption,
                                                  QMessageBox::Icon icon, QMessageBox::StandardButtons buttons)>
            messageBox;
        // Opens a folder in the desktop's file manager, or a page (a file or an address) in its
        // browser; calls `failed` on the GUI thread when nothing could open it.
        std::function<void(const std::filesystem::path& target, std::function<void()> failed)> openFolder;
        // Runs a modal dialog (login, advanced, options, about, update) and returns its result.
        std::function<int(QDialog& dialog)> runDialog;
        // Asks for the file to export to or import from; empty when cancelled.
        std::function<QString(bool save)> chooseSiteFile;
        // Where "QMSites_default.ini" lies: the program's folder when empty.
        std::filesystem::path programFolder;
        // Folder of the user's files ("Option.cfg", "QMSites.ini"): GetAppDataFolder() when empty.
        std::filesystem::path appDataFolder;
        // Whether the desktop has a system tray to hide the window in.
        std::function<bool()> trayAvailable;
        // Whether the service runs its progress bridge.
        std::function<bool()> progressBridgeOn;
        // Starts a program of ours detached, as this user on this display.
        std::function<void(const std::filesystem::path& program)> startProgram;
        // Starts the updater (and its automatic check); off in tests that do not want it.
        bool startUpdater = true;
        updater::updater_config updaterConfig;
    };
    static Environment DefaultEnvironment();

    COpenQuillmapDlg(COption& options, main_window::DriveApi& api, Environment env, bool showAtStart);
    ~COpenQuillmapDlg() override;

    static constexpr int template_id = 101;
    // The widest a site's name shows in the tray's menus, in pixels.
    static constexpr int max_site_menu_text_px = 240;

    // The window's initialisation, whether it is shown or stays in the tray; false when template
    // 101 is missing from the pack.
    bool Initialize();

    // Shows the window when the program was started to show it, or when there is no tray that
    // could take its place.
    void ShowAtStart();

    // Every command of the window by number.
    void OnCommand(int id);

    bool IsSiteConnected(std::u16string_view name) const;
    void ConnectSite(SiteInfo* site);
    void DisconnectSite(SiteInfo* site);
    // Disconnects the site selected in the tree, when it is connected.
    void DisconnectSelected();
    // A site of the loaded tree to connect at start; connects run one after another.
    void OnAutoConnect(SiteInfo* site);
    // The updater's question, on its worker thread: blocks until the user answered on the GUI
    // thread, or the window went.
    void AskUpdate(updater::update_user& user);

    // What tests and the program look at.
    CQMTreeCtrl* Tree() const { return m_tree; }
    QWidget* Form() const { return form_; }
    const main_window::TrayMenuModel& TrayModel() const { return trayModel_; }
    QMenu* TrayMenu() const { return trayMenu_.get(); }
    QSystemTrayIcon* TrayIcon() const { return tray_; }
    const std::map<std::u16string, SiteInfo*, std::less<>>& Connected() const { return m_mapConnected; }
    CLogManager& Logs() { return m_logManager; }
    const QString& Version() const { return m_strVersion; }
    bool Busy() const { return connecting_ || jobs_.Unmounting(); }
    QDialog* MountingDialog() const { return m_pMountingDlg; }
    CStatusDlg* StatusWindow() const { return m_pStatusDlg.get(); }
    // The phrase and percent the mounting dialog was last given.
    std::pair<int, QString> LastProgress() const { return lastProgress_; }

    // The product version text of a version record: "1, 2, 3, 4" gives "1.2.3".
    static QString ProductVersionText(const std::filesystem::path& program);

protected:
    void OnInitDialog() override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    // Fields of the selected site.
    void FindControls();
    void SetTexts();
    void ShowSiteFields(const SiteInfo* site);
    bool ReadSiteFields(SiteInfo* site);
    // Takes a scheme, port or login typed in the address into their own fields; false when the
    // address names no port in range (`tell`: and says so).
    bool SplitAddressField(bool tell);
    // Says why the port an address names is refused.
    void TellAddressPort(std::u16string_view addr);
    void SetEditable(bool editable);
    void SetConnectLook(bool connectLook);
    void ApplySkins();
    void FillDriveLetters();
    void SelectDrive(std::u16string_view drive);
    QTreeWidgetItem* Selected() const;
    SiteInfo* SelectedSite() const;

    // Tree and its commands.
    void LoadSiteTree();
    void ReloadTree(const std::filesystem::path& file);
    void OnTreeSelChanged(QTreeWidgetItem* item);
    bool OnTreeBeginLabelEdit(QTreeWidgetItem* item);
    bool OnTreeEndLabelEdit(QTreeWidgetItem* item, const QString& text);
    void OnNewSite();
    void OnNewFolder();
    void OnDuplicate();
    void OnRename();
    void OnDeleteItem();
    void OnAdvanced();
    void OnSaveSite();
    void OnAnonymousClicked();
    // A port the user has not typed follows the kind chosen: 21 for FTP, 80 for WebDAV.
    void OnTypeChosen(int kind);
    void OnNameSetFocus();
    void OnNameKillFocus();
    bool SaveSiteList();
    // Whether the site list can still be written with the record named so.
    bool NameCanBeStored(SiteInfo* site, const std::u16string& name);

    // Connecting and disconnecting.
    void OnConnectToggle();
    void OnMountProgress(int percent);
    static int MountProgressThunk(int percent, void* context);
    // ownMount: the result of this window's mount thread (not a drive found mounted at start).
    void OnMountDone(SiteInfo* site, int result, bool ownMount);
    void OnUnmountDone(SiteInfo* site, int result);
    void ResyncMountedDrives();
    void ConnectLater();
    void ConnectNextQueued();

    // The dialogs the window runs.
    bool RunLoginDialog(SiteInfo& site);
    void RunMountingDialog(std::function<void()> startThread);
    void ShowMountingProgress(int percent, const QString& phrase);
    void CloseMountingDialog();
    void RunAdvancedDialog(SiteInfo& site);
    void CreateStatusWindow();
    void StatusSiteAdded(std::u16string_view name);
    void StatusSiteRemoved(std::u16string_view name);
    void StatusSetTexts();
    void Explore(const SiteInfo* site);
    // Opens a folder, file or address on the desktop; when nothing can, says where it is, so the
    // user can open it by hand.
    void OpenOrTell(const std::filesystem::path& target);

    // Tray.
    // Hides the window in the tray; without a tray it is minimised, so the program stays reachable.
    void HideToTray();
    void BuildTrayMenu();
    void DrawTrayMenu();
    void AddTraySiteItem(std::u16string_view name);
    void AddConnectedMenu(std::u16string_view name);
    void RemoveConnectedMenu(std::u16string_view title);
    void OnTraySiteConnect(int id);
    void OnTrayActivated(int reason);
    // Shows the status window (centred); with a name, that site's entry selected.
    void ShowStatusWindow(std::u16string_view name);

    // Program commands.
    // Starts the progress window once, when the service has its bridge on.
    void StartProgressWindow();
    void OnOptions();
    void OnExportSites();
    void OnImportSites();
    void OnHelp();
    void OnAbout();
    void OnMenuButton();
    void OnLanguage(int id);
    void OnUpdateAvailable(updater::update_user* user, std::shared_ptr<platform::event> answered);
    void OnUpdateResult(int textId, bool appendLog);
    void OnExit();

    // Queues a call to the GUI thread (what a posted message was).
    void Post(std::function<void()> call);
    QMessageBox::StandardButton Message(const QString& text, const QString& caption, QMessageBox::Icon icon,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok, QWidget* owner = nullptr);
    // A message that arrives on its own (an opener's or the updater's late answer): shown at once,
    // or after the box that is open now, so one message at a time is in front of the user.
    void Notice(const QString& text, QMessageBox::Icon icon);
    std::filesystem::path AppFolder() const;
    std::filesystem::path SiteListFile() const;

    COption& options_;
    main_window::DriveApi& api_;
    Environment env_;
    bool showAtStart_;
    SiteCipher cipher_;
    main_window::DriveJobs jobs_;

    QWidget* form_ = nullptr;
    CQMTreeCtrl* m_tree = nullptr;
    QLineEdit *name_ = nullptr, *addr_ = nullptr, *port_ = nullptr, *id_ = nullptr, *pwd_ = nullptr;
    QComboBox *type_ = nullptr, *drive_ = nullptr;
    QAbstractButton *anonymous_ = nullptr, *save_ = nullptr, *run_ = nullptr, *boot_ = nullptr;
    QAbstractButton* connect_ = nullptr;

    QSystemTrayIcon* tray_ = nullptr;
    main_window::TrayMenuModel trayModel_;
    std::unique_ptr<QMenu> trayMenu_;
    std::map<std::u16string, SiteInfo*, std::less<>> m_mapConnected;
    CLogManager m_logManager;
    QPointer<QDialog> m_pMountingDlg;
    std::unique_ptr<CStatusDlg> m_pStatusDlg;
    bool initialized_ = false;
    bool progressStarted_ = false;
    std::pair<int, QString> lastProgress_ { -1, {} };
    std::u16string m_strNameBeforeEdit;
    QString m_strVersion;
    bool connecting_ = false;
    int messagesOpen_ = 0;
    std::deque<std::pair<QString, QMessageBox::Icon>> heldNotices_;
    std::deque<SiteInfo*> autoConnect_;
    bool exited_ = false;
    // Released when the window goes, so the updater's question never waits for a dead window.
    std::shared_ptr<platform::event> exiting_ = std::make_shared<platform::event>(true, false);
    std::unique_ptr<updater::CUpdater> updater_;
    class UpdateOwner;
    std::unique_ptr<UpdateOwner> updateOwner_;
};
