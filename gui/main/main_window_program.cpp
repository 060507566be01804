// The main window's program commands: options, export and import of the site list, help, the
// menu button, the language switch, the updater's messages, the keys and the exit.

#include "gui/main/main_window.hpp"

#include "desktop/atomic_file.hpp"
#include "desktop/lang_pack.hpp"
#include "gui/app/format_text.hpp"
#include "gui/main/command_ids.hpp"
#include "gui/main/qt_text.hpp"
#include "gui/sites/site_list_file.hpp"
#include "gui/updater/update_dialog.hpp"
#include "platform/codepage.hpp"
#include "platform/wait.hpp"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QSystemTrayIcon>

using namespace main_window;

void COpenQuillmapDlg::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Escape: event->accept(); return; // never closes the window
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        OnConnectToggle();
        return;
    default: QDialog::keyPressEvent(event);
    }
}

void COpenQuillmapDlg::closeEvent(QCloseEvent* event)
{
    // Only the exit command ends the program; closing the window hides it in the tray.
    event->ignore();
    HideToTray();
}

void COpenQuillmapDlg::reject() { }

void COpenQuillmapDlg::OnExportSites()
{
    const QString chosen = env_.chooseSiteFile(true);
    if (chosen.isEmpty()) return;
    const std::filesystem::path target = chosen.toStdString();
    if (std::filesystem::exists(target)
        && Message(lang::text(131), {}, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    std::error_code error;
    std::filesystem::copy_file(SiteListFile(), target, std::filesystem::copy_options::overwrite_existing, error);
}

void COpenQuillmapDlg::OnImportSites()
{
    const QString chosen = env_.chooseSiteFile(false);
    if (chosen.isEmpty() || !std::filesystem::exists(SiteListFile())) return;
    if (Message(lang::text(132), {}, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    // A new tree would leave mounted drives without their sites: not while any is connected.
    if (!m_mapConnected.empty() || connecting_) return;
    std::error_code error;
    std::filesystem::copy_file(chosen.toStdString(), SiteListFile(), std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) return;
    autoConnect_.clear();
    ReloadTree(SiteListFile());
    BuildTrayMenu();
}

void COpenQuillmapDlg::OnHelp()
{
    // The browser needs a file: the current pack's page is written to the user's folder first.
    const QByteArray page = lang::help_page();
    if (page.isEmpty()) return;
    const std::filesystem::path file = AppFolder() / "help" / "Quillmap.html";
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (!WriteFileAtomically(file, std::span(reinterpret_cast<const std::uint8_t*>(page.constData()),
                                             static_cast<std::size_t>(page.size()))))
        return;
    OpenOrTell(file);
}

void COpenQuillmapDlg::OpenOrTell(const std::filesystem::path& target)
{
    if (!env_.openFolder) return;
    QPointer<COpenQuillmapDlg> self(this);
    const std::u16string where = target.u16string();
    env_.openFolder(target, [self, where] {
        if (!self) return;
        self->Notice(ToQ(FormatTextOrRaw(ToU(lang::text(711)), { std::u16string_view(where) })),
                     QMessageBox::Information);
    });
}

void COpenQuillmapDlg::StartProgressWindow()
{
    if (progressStarted_ || !env_.progressBridgeOn || !env_.progressBridgeOn() || !env_.startProgram) return;
    progressStarted_ = true;
    env_.startProgram(env_.programFolder / "qmprogress");
}

void COpenQuillmapDlg::OnMenuButton()
{
    auto menu = lang::menu(171, this);
    if (!menu || menu->actions().isEmpty() || !menu->actions().front()->menu()) return;
    QMenu* shown = menu->actions().front()->menu();
    // Every command of the menu, in its pop-ups too, goes to the router by its number.
    std::function<void(QMenu*)> route = [&](QMenu* m) {
        for (QAction* a : m->actions()) {
            if (a->menu())
                route(a->menu());
            else if (const int id = a->data().toInt(); id > 0) {
                if (id == cmd_korean || id == cmd_english) {
                    // The language in use is marked.
                    a->setCheckable(true);
                    a->setChecked((id == cmd_korean) == (options_.GetLanguage() == 1));
                }
                QObject::connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
            }
        }
    };
    route(shown);
    QWidget* button = lang::ctl<QWidget>(form_, id_menu_button);
    shown->exec(button ? button->mapToGlobal(button->rect().bottomLeft()) : QCursor::pos());
}

void COpenQuillmapDlg::OnLanguage(int id)
{
    options_.SetLanguage(id == cmd_korean ? 1 : 0);
    lang::load_language(options_.GetLanguage());
    SetTexts();
    ApplySkins();
    StatusSetTexts();
    BuildTrayMenu();
}

void COpenQuillmapDlg::AskUpdate(updater::update_user& user)
{
    // On the updater's worker: the question is asked on the GUI thread.
    auto answered = std::make_shared<platform::event>(false, false);
    std::shared_ptr<platform::event> exiting = exiting_;
    user.accepted = false;
    Post([this, &user, answered] { OnUpdateAvailable(&user, answered); });
    platform::wait_any({ answered.get(), exiting.get() }, platform::infinite);
}

void COpenQuillmapDlg::OnUpdateAvailable(updater::update_user* user, std::shared_ptr<platform::event> answered)
{
    const bool accepted = Message(lang::text(179), lang::text(141), QMessageBox::Question,
                                  QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    user->accepted = accepted;
    answered->set();
    if (accepted) {
        updater::CUpdateDlg dialog(user, this);
        env_.runDialog(dialog);
    }
}

void COpenQuillmapDlg::OnUpdateResult(int textId, bool appendLog)
{
    if (appendLog) {
        const std::u16string log = platform::utf8_to_utf16(updater::CUpdater::LogPath().string());
        Notice(ToQ(FormatTextOrRaw(ToU(lang::text(textId)), { std::u16string_view(log) })), QMessageBox::Critical);
    } else {
        Notice(lang::text(textId), QMessageBox::Information);
    }
}

void COpenQuillmapDlg::OnExit()
{
    // A connect or disconnect still running would report to a window that is gone.
    if (Busy() || exited_) return;
    exited_ = true;
    if (!updater::UpdateExitRequested()) SaveSiteList();
    if (tray_) tray_->hide();
    trayModel_.Build([](int) { return std::u16string(); }, false);
    if (trayMenu_) trayMenu_.release()->deleteLater();
    m_mapConnected.clear();
    autoConnect_.clear();
    // The drives this window mounted go with the library's connection (they were mounted with
    // AutoRemove).
    api_.Shutdown();
    options_.Save(env_.appDataFolder);
    exiting_->set();
    done(QDialog::Accepted);
}
