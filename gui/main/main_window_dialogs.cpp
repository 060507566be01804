// The dialogs the main window runs: login, mounting progress, advanced site options, program
// options, about, the status window, and the window's own skin.

#include "gui/main/main_window.hpp"

#include "desktop/lang_pack.hpp"
#include "gui/about/about_dlg.hpp"
#include "gui/dialogs/advance_dialog.hpp"
#include "gui/dialogs/config_dialog.hpp"
#include "gui/dialogs/login_dialog.hpp"
#include "gui/dialogs/mounting_dialog.hpp"
#include "gui/dialogs/status_dialog.hpp"
#include "gui/main/command_ids.hpp"
#include "gui/main/mount_progress.hpp"
#include "gui/main/qt_text.hpp"

#include <QGuiApplication>
#include <QScreen>

using namespace main_window;

namespace {
// The part of a command button's face its picture takes.
constexpr int command_picture_width = 26;
} // namespace

// Fills the record only when the user accepts the login dialog. On any other result the record is
// left as it was, and the false return makes ConnectSite clear connecting_ and move on to the
// queue.
bool COpenQuillmapDlg::RunLoginDialog(SiteInfo& s)
{
    CLoginDlg dialog(this);
    dialog.SetSite(&s);
    if (env_.runDialog(dialog) != QDialog::Accepted) return false;
    s.SetAddr(dialog.GetAddress());
    s.SetID(dialog.GetUserName());
    s.SetPWD(dialog.GetPassword());
    // IsAnnoy is taken straight from the dialog, so an accepted login can turn anonymous on or off
    // for the site.
    s.IsAnnoy = dialog.GetAnonymous();
    return true;
}

void COpenQuillmapDlg::RunMountingDialog(std::function<void()> startThread)
{
    CMountingDlg dialog(this);
    dialog.SetThreadProc(std::move(startThread));
    // The dialog lives in this stack frame, and m_pMountingDlg points at it only while exec runs.
    // Progress or a result that arrives before or after finds no dialog.
    m_pMountingDlg = &dialog;
    // The first phrase shows with the dialog, not only when the mount first reports.
    const QString phrase = ToQ(MountProgressPhrase(0));
    // lastProgress_ starts at zero here, matching the phrase the dialog first shows.
    lastProgress_ = { 0, phrase };
    ShowMountingProgress(0, phrase);
    dialog.exec();
    // Cleared before the frame ends, so a progress update posted late cannot reach the destroyed
    // dialog.
    m_pMountingDlg = nullptr;
}

void COpenQuillmapDlg::ShowMountingProgress(int percent, const QString& phrase)
{
    // The cast yields null when no mounting dialog is open, and the update is then dropped.
    if (auto* dialog = dynamic_cast<CMountingDlg*>(m_pMountingDlg.data())) dialog->SetProgress(percent, ToU(phrase));
}

void COpenQuillmapDlg::CloseMountingDialog()
{
    // With no mounting dialog open, nothing is closed.
    if (auto* dialog = dynamic_cast<CMountingDlg*>(m_pMountingDlg.data())) dialog->PostClose();
}

void COpenQuillmapDlg::RunAdvancedDialog(SiteInfo& s)
{
    // The dialog is given the record itself. Its result is not checked here.
    CAdvanceDlg dialog(this);
    dialog.SetSite(&s);
    env_.runDialog(dialog);
}

void COpenQuillmapDlg::OnOptions()
{
    CConfigDlg dialog(options_, this, env_.appDataFolder);
    // options_ is handed to the dialog. Only on Accepted are the tray's startup check and the log
    // folder brought in line with it.
    if (env_.runDialog(dialog) != QDialog::Accepted) return;
    trayModel_.SetRunAtStartupChecked(options_.GetRunAtStartup());
    DrawTrayMenu();
    m_logManager.SetFolder(options_.GetLogFolder());
}

void COpenQuillmapDlg::CreateStatusWindow()
{
    // The status window keeps the addresses of m_mapConnected and m_logManager, not copies. It
    // therefore reads them as connects and disconnects change them.
    m_pStatusDlg = std::make_unique<CStatusDlg>();
    m_pStatusDlg->SetSiteMap(&m_mapConnected);
    m_pStatusDlg->SetLogManager(&m_logManager);
    // Disconnect requests from the status window come back as command ids through OnCommand, like
    // the window's own commands.
    m_pStatusDlg->SetDisconnectHandler([this](int commandId) { OnCommand(commandId); });
    m_pStatusDlg->SetExploreHandler([this](const SiteInfo& s) { Explore(&s); });
}

void COpenQuillmapDlg::ShowStatusWindow(std::u16string_view name)
{
    if (!m_pStatusDlg) return;
    // With a name, that site is selected and the window is shown where it last was.
    if (!name.empty()) m_pStatusDlg->SelectSite(name);
    m_pStatusDlg->showNormal();
    // With no name, the window is also centred on its screen's available area. When it has no
    // screen, the primary screen is used.
    if (name.empty())
        if (QScreen* screen = m_pStatusDlg->screen() ? m_pStatusDlg->screen() : QGuiApplication::primaryScreen()) {
            QRect frame = m_pStatusDlg->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            m_pStatusDlg->move(frame.topLeft());
        }
}

void COpenQuillmapDlg::StatusSiteAdded(std::u16string_view name)
{
    if (m_pStatusDlg) m_pStatusDlg->AddSite(name);
}

void COpenQuillmapDlg::StatusSiteRemoved(std::u16string_view name)
{
    if (m_pStatusDlg) m_pStatusDlg->RemoveSite(name);
}

void COpenQuillmapDlg::StatusSetTexts()
{
    if (m_pStatusDlg) m_pStatusDlg->SetTexts();
}

void COpenQuillmapDlg::SetConnectLook(bool connectLook)
{
    if (auto* button = control<CxSkinButton>(id_connect)) {
        // True is passed when the shown site can be connected. SetEditable passes false for a
        // connected site, which gives the disconnect face and caption.
        if (connectLook)
            button->SetSkin(330, 331, 338);
        else
            button->SetSkin(336, 337, 338);
        button->setText(lang::text(connectLook ? 135 : 142));
        button->update();
    }
}

void COpenQuillmapDlg::ApplySkins()
{
    struct Skin { int id, normal, pressed, mask; };
    for (const Skin& k : { Skin { id_options, 289, 290, 291 }, Skin { id_export, 292, 293, 291 },
                           Skin { id_import, 294, 295, 291 }, Skin { id_help, 296, 297, 291 },
                           Skin { id_about, 298, 299, 291 }, Skin { id_menu_button, 300, 301, 291 },
                           Skin { id_new_site, 317, 318, 329 }, Skin { id_new_folder, 319, 320, 329 },
                           Skin { id_delete, 321, 322, 329 }, Skin { id_duplicate, 323, 324, 329 },
                           Skin { id_rename, 325, 326, 329 }, Skin { id_advanced, 327, 328, 329 },
                           Skin { id_store, 332, 333, 338 }, Skin { id_hide, 334, 335, 338 },
                           Skin { id_no_action, 339, 340, 343 }, Skin { id_hide_title, 341, 342, 343 } })
        if (auto* button = control<CxSkinButton>(k.id)) button->SetSkin(k.normal, k.pressed, k.mask);
    // The command buttons carry their picture at the left end and their caption beside it.
    for (int id : { id_connect, id_store, id_hide })
        if (auto* button = control<CxSkinButton>(id)) {
            button->SetTextColor(0xFFFFFF);
            button->SetTextIndent(command_picture_width);
        }
    // The connect look is used when nothing is selected, or when the selected item's name is not
    // among the connected sites.
    SetConnectLook(!Selected() || !IsSiteConnected(ToU(Selected()->text(0))));
    for (int id : { id_check_anonymous, id_check_save, id_check_run, id_check_boot })
        SkinCheck(id);
    SkinCombo(id_combo_type);
    SkinCombo(id_combo_drive);
    for (int id = 1103; id <= 1109; ++id)
        SkinLabel(id);
    SkinLabel(id_title, true);
    SetBackground(204);
    SetEditFrames({ id_edit_name, id_edit_addr, id_edit_port, id_edit_id, id_edit_pwd });
}

void COpenQuillmapDlg::OnAbout()
{
    CAboutDlg dialog({}, [this](const QUrl& url) {
        // Local file links open by path and other links by their text. The handler reports true
        // whichever way OpenOrTell fares.
        OpenOrTell((url.isLocalFile() ? url.toLocalFile() : url.toString()).toStdString());
        return true;
    });
    env_.runDialog(dialog);
}
