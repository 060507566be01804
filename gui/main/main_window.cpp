/*
 * Builds and runs the main window. DefaultEnvironment supplies the real message boxes, desktop
 * opener, dialogs and file pickers, which tests may replace. Initialize does the one-time setup in
 * a fixed order, whether the window is then shown or left in the tray. Messages go through
 * Message, which counts the open boxes so that Notice can hold late notices until none is open.
 * Worker threads and the updater reach the window only through queued calls on the GUI thread, and
 * the destructor releases the updater's wait before tearing the updater down.
 */
#include "gui/main/main_window.hpp"

#include "desktop/app_folders.hpp"
#include "desktop/lang_pack.hpp"
#include "gui/about/splash_screen.hpp"
#include "gui/app/format_text.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/dialogs/status_dialog.hpp"
#include "gui/main/command_ids.hpp"
#include "gui/main/desktop_opener.hpp"
#include "gui/main/drive_letters.hpp"
#include "gui/main/qt_text.hpp"
#include "gui/main/service_settings_view.hpp"
#include "gui/sites/site_list_file.hpp"
#include "update/elf_version_record.hpp"
#include "gui/updater/version.hpp"
#include "platform/paths.hpp"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

using namespace main_window;

COpenQuillmapDlg::Environment COpenQuillmapDlg::DefaultEnvironment()
{
    Environment env;
    env.messageBox = [](QWidget* owner, const QString& text, const QString& caption, QMessageBox::Icon icon,
                        QMessageBox::StandardButtons buttons) { return RunMessageBox(owner, icon, caption, text, buttons); };
    // The process handle the opener returns is dropped, so the failed callback is the only report
    // that comes back.
    env.openFolder = [](const std::filesystem::path& target, std::function<void()> failed) {
        OpenOnDesktop(QString::fromStdString(target.string()), std::move(failed));
    };
    env.runDialog = [](QDialog& dialog) { return dialog.exec(); };
    env.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    env.progressBridgeOn = ServiceProgressBridgeOn;
    env.startProgram = [](const std::filesystem::path& program) {
        // The child inherits this process's user and environment, its display among it.
        QProcess::startDetached(QString::fromStdString(program.string()), {});
    };
    // Both directions propose "QMSites.ini" and filter on that exact name, with an all-files
    // fallback.
    env.chooseSiteFile = [](bool save) {
        const QString filter = QStringLiteral("QMSites Files (QMSites.ini);;All Files (*)");
        return save ? QFileDialog::getSaveFileName(nullptr, {}, QStringLiteral("QMSites.ini"), filter)
                    : QFileDialog::getOpenFileName(nullptr, {}, QStringLiteral("QMSites.ini"), filter);
    };
    return env;
}

// jobs_ hands its results to Post, so mount and unmount outcomes arrive as queued calls on this
// window's GUI thread.
COpenQuillmapDlg::COpenQuillmapDlg(COption& options, main_window::DriveApi& api, Environment env, bool showAtStart)
    : CDialogBase(template_id)
    , options_(options)
    , api_(api)
    , env_(std::move(env))
    , showAtStart_(showAtStart)
    , cipher_(SiteCipher::FromSettings())
    , jobs_(api, [this](std::function<void()> call) { Post(std::move(call)); })
    , m_logManager(options)
{
    if (env_.programFolder.empty()) env_.programFolder = platform::paths::program_dir();
}

COpenQuillmapDlg::~COpenQuillmapDlg()
{
    // This is released first, so an updater thread blocked in AskUpdate can return before the
    // updater itself is destroyed.
    exiting_->set();
    updater_.reset();
    m_pStatusDlg.reset();
    // The tray icon was made without a Qt parent, so it is deleted by hand.
    delete tray_;
}

void COpenQuillmapDlg::Post(std::function<void()> call)
{
    // The call is queued even when made on the GUI thread, so it runs only after the current
    // handler returns.
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

QMessageBox::StandardButton COpenQuillmapDlg::Message(const QString& text, const QString& caption,
                                                      QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                                                      QWidget* owner)
{
    // The counter brackets the modal box so that Notice knows a box is up; the count nests when
    // one box leads to another.
    ++messagesOpen_;
    const QMessageBox::StandardButton answer = env_.messageBox(owner, text, caption, icon, buttons);
    --messagesOpen_;
    // A held notice is shown only once the outermost box has closed; closing that notice shows the
    // next one, so queued notices appear one after another.
    if (messagesOpen_ == 0 && !heldNotices_.empty()) {
        auto [held, heldIcon] = std::move(heldNotices_.front());
        heldNotices_.pop_front();
        Message(held, lang::text(141), heldIcon);
    }
    return answer;
}

void COpenQuillmapDlg::Notice(const QString& text, QMessageBox::Icon icon)
{
    if (messagesOpen_ > 0)
        heldNotices_.emplace_back(text, icon);
    else
        Message(text, lang::text(141), icon);
}

std::filesystem::path COpenQuillmapDlg::AppFolder() const
{
    return env_.appDataFolder.empty() ? GetAppDataFolder() : env_.appDataFolder;
}

std::filesystem::path COpenQuillmapDlg::SiteListFile() const { return AppFolder() / site_list_file_name; }

QString COpenQuillmapDlg::ProductVersionText(const std::filesystem::path& program)
{
    auto record = update::read_version_record(program);
    if (!record) return {};
    auto table = record->translations();
    if (!table || table->empty()) return {};
    const std::uint16_t user = updater::UserDefaultLanguage();
    std::uint32_t entry = 0;
    // Four lookups in turn pick a translation entry, the first two for the user's default
    // language; when none of them matches, the table's first entry is used.
    if (!updater::FindVersionTranslation(*table, user, entry, false)
        && !updater::FindVersionTranslation(*table, user, entry, true)
        && !updater::FindVersionTranslation(*table, 0, entry, false)
        && !updater::FindVersionTranslation(*table, 9, entry, true))
        entry = table->front();
    char key[64];
    // The key holds the entry's low 16 bits, then its high 16 bits, as four hex digits each: entry
    // 0x04B00409 gives the key part "040904B0".
    std::snprintf(key, sizeof key, "\\StringFileInfo\\%04X%04X\\ProductVersion", entry & 0xFFFFu, entry >> 16);
    const std::string* value = record->find(key);
    if (!value) return {};
    QString text = QString::fromStdString(*value);
    text.remove(QLatin1Char(' '));
    text.replace(QLatin1Char(','), QLatin1Char('.'));
    // Spaces are removed and commas become dots, then everything from the last dot on is cut, so
    // "1, 2, 3, 4" becomes "1.2.3"; a text with no dot comes back whole, because left(-1) returns
    // the entire string.
    return text.left(text.lastIndexOf(QLatin1Char('.')));
}

void COpenQuillmapDlg::OnInitDialog() { Initialize(); }

bool COpenQuillmapDlg::Initialize()
{
    // A second call returns at once; the flag is set only after the template check, so a call that
    // returned false can be made again.
    if (initialized_) return true;
    if (!created()) return false;
    initialized_ = true;
    form_ = this;
    m_strVersion = ProductVersionText(platform::paths::program_dir() / "quillmap");
    QPointer<CSplashScreenFx> splash = ShowStartupSplash(this, m_strVersion, !showAtStart_);
    FindControls();

    setWindowIcon(lang::icon(128));
    // The options are loaded before the language switch because the chosen language is read from
    // them.
    options_.Load(env_.appDataFolder);
    // The window's own template came from the pack loaded at start; all else from the chosen one.
    lang::load_language(options_.GetLanguage());

    if (!tray_) {
        tray_ = new QSystemTrayIcon(lang::icon(128));
        tray_->setToolTip(lang::text(141));
        QObject::connect(tray_, &QSystemTrayIcon::activated, this, [this](auto reason) { OnTrayActivated(reason); });
        tray_->show();
    }

    // FindControls has run by now, so the steps below find their widgets; texts and skins are
    // applied only after the tree, tray menu and status window exist.
    FillDriveLetters();
    LoadSiteTree();
    BuildTrayMenu();
    m_logManager.SetFolder(options_.GetLogFolder());
    ResyncMountedDrives();
    StartProgressWindow();
    CreateStatusWindow();
    SetTexts();
    ApplySkins();
    if (m_tree->RootItem()) m_tree->setCurrentItem(m_tree->RootItem());
    if (splash) splash->Hide();

    // The updater reports through UpdateOwner, whose posts become queued calls here, and it asks
    // its question through AskUpdate; a check starts at once.
    if (env_.startUpdater) {
        updateOwner_ = std::make_unique<UpdateOwner>(this);
        updater_ = std::make_unique<updater::CUpdater>(
            *updateOwner_, [this](updater::update_user& user) { AskUpdate(user); }, env_.updaterConfig);
        updater_->Check(false);
    }
    return true;
}

// The updater's worker posts here; its messages become queued calls on the GUI thread.
class COpenQuillmapDlg::UpdateOwner final : public updater::update_owner {
public:
    explicit UpdateOwner(COpenQuillmapDlg* window) : window_(window) { }
    void Post(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) override
    {
        // The QPointer goes null if the window is destroyed before the queued call runs, and the
        // call then does nothing.
        QPointer<COpenQuillmapDlg> window = window_;
        QMetaObject::invokeMethod(window_, [window, message, wparam, lparam] {
            if (!window) return;
            // For an outcome, wparam carries a text number and a nonzero lparam asks for the log
            // to be appended.
            if (message == updater::wm_update_outcome)
                window->OnUpdateResult(static_cast<int>(wparam), lparam != 0);
            else if (message == updater::wm_command)
                window->OnCommand(static_cast<int>(wparam));
        }, Qt::QueuedConnection);
    }

private:
    COpenQuillmapDlg* window_;
};

void COpenQuillmapDlg::FindControls()
{
    // The tree control takes the place of the template's control 1019.
    QWidget* slot = lang::ctl<QWidget>(form_, id_tree);
    // The tree takes the placeholder's parent and geometry, and the placeholder is then deleted so
    // the tree stands in its place; with no placeholder, the tree sits on the form itself.
    m_tree = new CQMTreeCtrl(slot ? slot->parentWidget() : form_);
    m_tree->setObjectName(lang::control_name(id_tree));
    if (slot) {
        m_tree->setGeometry(slot->geometry());
        delete slot;
    }
    name_ = lang::ctl<QLineEdit>(form_, id_edit_name);
    addr_ = lang::ctl<QLineEdit>(form_, id_edit_addr);
    port_ = lang::ctl<QLineEdit>(form_, id_edit_port);
    id_ = lang::ctl<QLineEdit>(form_, id_edit_id);
    pwd_ = lang::ctl<QLineEdit>(form_, id_edit_pwd);
    type_ = lang::ctl<QComboBox>(form_, id_combo_type);
    drive_ = lang::ctl<QComboBox>(form_, id_combo_drive);
    anonymous_ = lang::ctl<QAbstractButton>(form_, id_check_anonymous);
    save_ = lang::ctl<QAbstractButton>(form_, id_check_save);
    run_ = lang::ctl<QAbstractButton>(form_, id_check_run);
    boot_ = lang::ctl<QAbstractButton>(form_, id_check_boot);
    connect_ = lang::ctl<QAbstractButton>(form_, id_connect);
    // The login and password fields take SiteInfo::login_limit characters and the name and address
    // fields SiteInfo::name_limit; the port field gets no limit here.
    for (QLineEdit* e : { name_, addr_, id_, pwd_ })
        if (e) e->setMaxLength(static_cast<int>(e == id_ || e == pwd_ ? SiteInfo::login_limit : SiteInfo::name_limit));
    for (QAbstractButton* b : { anonymous_, save_, run_, boot_ })
        if (b) b->setCheckable(true);
    if (pwd_) pwd_->setEchoMode(QLineEdit::Password);
    if (type_) QObject::connect(type_, &QComboBox::activated, this, [this](int kind) { OnTypeChosen(kind); });
    // When address editing ends, its scheme, port or login are split into their own fields without
    // telling the user about a refused port.
    if (addr_) QObject::connect(addr_, &QLineEdit::editingFinished, this, [this] { SplitAddressField(false); });

    // Each listed button's click is routed to OnCommand by its own number; the save and boot boxes
    // are not listed and send no command.
    for (int id : { id_options, id_export, id_import, id_help, id_new_site, id_about, id_delete, id_new_folder,
                    id_duplicate, id_rename, id_advanced, id_menu_button, id_connect, id_store, id_hide,
                    id_hide_title, id_check_anonymous, id_check_run, id_no_action })
        if (auto* b = lang::ctl<QAbstractButton>(form_, id))
            QObject::connect(b, &QAbstractButton::clicked, this, [this, id] { OnCommand(id); });

    QObject::connect(m_tree, &QTreeWidget::currentItemChanged, this,
                     [this](QTreeWidgetItem* current, QTreeWidgetItem*) { OnTreeSelChanged(current); });
    // The tree asks these before and after an in-place rename, and their bool answers let the
    // window allow or refuse the edit.
    m_tree->beginLabelEdit = [this](QTreeWidgetItem* w) { return OnTreeBeginLabelEdit(w); };
    m_tree->endLabelEdit = [this](QTreeWidgetItem* w, const QString& text) { return OnTreeEndLabelEdit(w, text); };
    if (name_) name_->installEventFilter(this);
}

void COpenQuillmapDlg::SetTexts()
{
    const QString title = lang::text(205) + QLatin1Char(' ') + m_strVersion;
    setWindowTitle(title);
    auto set = [this](int id, const QString& text) {
        if (auto* label = lang::ctl<QLabel>(form_, id)) label->setText(text);
        else if (auto* button = lang::ctl<QAbstractButton>(form_, id)) button->setText(text);
    };
    set(id_title, title);
    set(id_check_anonymous, lang::text(206));
    set(id_check_save, lang::text(207));
    set(id_check_run, lang::text(208));
    set(id_check_boot, lang::text(173));
    // The kind box has a caption of its own: a second "Port" would name two rows alike.
    const int labels[] = { 221, 222, 223, 224, 225, 226, 227 };
    // Controls 1103 to 1109 take texts 221 to 227 in order; for example, control 1105 gets text
    // 223.
    for (int i = 0; i < 7; ++i)
        set(1103 + i, lang::text(labels[i]));
    set(id_store, lang::text(707));
    set(id_hide, lang::text(171));
}
