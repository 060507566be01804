// Connecting and disconnecting sites: the connect sequence with the login and mounting dialogs,
// the mount and unmount results, the drives found mounted at start and the queue of sites to
// connect at start.

#include "gui/main/main_window.hpp"

#include "desktop/lang_pack.hpp"
#include "gui/app/api_result_text.hpp"
#include "gui/app/format_text.hpp"
#include "gui/main/command_ids.hpp"
#include "gui/main/drive_letters.hpp"
#include "gui/main/mount_block.hpp"
#include "gui/main/mount_progress.hpp"
#include "gui/main/qt_text.hpp"
#include "gui/main/site_address.hpp"
#include "platform/codepage.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>

#include <algorithm>

using namespace main_window;

bool COpenQuillmapDlg::IsSiteConnected(std::u16string_view name) const
{
    return m_mapConnected.find(name) != m_mapConnected.end();
}

void COpenQuillmapDlg::OnConnectToggle()
{
    QTreeWidgetItem* item = Selected();
    SiteInfo* s = m_tree->RecordOf(item);
    if (!s || s->IsFolder || connecting_) return;
    if (IsSiteConnected(s->Name)) {
        DisconnectSite(s);
        return;
    }
    if (!ReadSiteFields(s)) return;
    ConnectSite(s);
}

void COpenQuillmapDlg::ConnectSite(SiteInfo* s)
{
    if (!s || connecting_) return;
    if (s->Addr.empty()) {
        Message(lang::text(155), lang::text(141), QMessageBox::NoIcon);
        return;
    }
    connecting_ = true; // no second connect starts while the dialogs below run their loops
    if (s->ID.empty() || s->PWD.empty()) {
        if (!RunLoginDialog(*s)) {
            connecting_ = false;
            ConnectLater();
            return;
        }
        if (s == SelectedSite()) {
            if (id_) id_->setText(ToQ(s->ID));
            if (pwd_) pwd_->setText(ToQ(s->PWD));
            if (anonymous_) anonymous_->setChecked(s->IsAnnoy != 0);
        }
    }
    // A site stored, or logged in, with a pasted address connects as the address says.
    const SiteInfo typed = *s;
    if (!TakeSiteAddress(*s)) {
        connecting_ = false;
        TellAddressPort(s->Addr);
        ConnectLater();
        return;
    }
    if (!(typed == *s) && s == SelectedSite()) ShowSiteFields(s);
    auto block = MountBlock::ForSite(*s, &COpenQuillmapDlg::MountProgressThunk, this);
    if (!block) {
        // Only an edited site list holds another type; it fails as a refused mount does.
        connecting_ = false;
        OnMountDone(s, ResultBadParameter, false);
        ConnectLater();
        return;
    }
    setEnabled(false);
    // The site submenu stays disabled until the result is in.
    trayModel_.SetSiteSubmenuEnabled(false);
    DrawTrayMenu();
    auto holder = std::make_shared<std::unique_ptr<MountBlock>>(std::move(block));
    lastProgress_ = { -1, {} };
    // The dialog runs this once, on a thread of its own: only the start of the mount thread.
    RunMountingDialog([this, s, holder] {
        jobs_.StartMount(std::move(*holder), [this, s](int result) { OnMountDone(s, result, true); });
    });
    setEnabled(true);
    ConnectLater();
}

int COpenQuillmapDlg::MountProgressThunk(int percent, void* context)
{
    static_cast<COpenQuillmapDlg*>(context)->OnMountProgress(percent);
    return 0;
}

void COpenQuillmapDlg::OnMountProgress(int percent)
{
    // On the mount thread: the dialog is reached on the GUI thread only.
    Post([this, percent] {
        const QString phrase = ToQ(MountProgressPhrase(percent));
        lastProgress_ = { percent, phrase };
        ShowMountingProgress(percent, phrase);
    });
}

void COpenQuillmapDlg::OnMountDone(SiteInfo* s, int result, bool ownMount)
{
    if (ownMount) {
        connecting_ = false;
        CloseMountingDialog();
    }
    trayModel_.SetSiteSubmenuEnabled(true);
    if (result != ResultOk) {
        DrawTrayMenu();
        const QString text = ToQ(FormatTextOrRaw(ToU(lang::text(151)), { std::u16string_view(s->Drive),
                                                                        std::u16string_view(ApiResultText(result)) }));
        Message(text, lang::text(141), QMessageBox::Critical, QMessageBox::Ok, this);
        return;
    }
    options_.SetLastSite(s->Name);
    m_mapConnected[s->Name] = s;
    AddConnectedMenu(s->Name);
    if (options_.GetOpenExplorer()) Explore(s);
    if (options_.GetSelectInStatus()) ShowStatusWindow(s->Name);
    m_logManager.Open(s->Name);
    m_logManager.AddLine(s->Name, ToU(lang::text(185)), { std::u16string_view(s->Addr) });
    if (name_ && ToU(name_->text()) == s->Name) SetEditable(false);
    DrawTrayMenu();
    StatusSiteAdded(s->Name);
    api_.SetDriveLabel(platform::utf16_to_utf8(s->Drive),
                       FormatTextOrRaw(ToU(lang::text(156)), { std::u16string_view(s->Name) }));
    if (drive_) {
        if (int i = drive_->findText(ToQ(s->Drive)); i >= 0) drive_->removeItem(i);
        // The connected site shown keeps its own letter in the box.
        if (name_ && ToU(name_->text()) == s->Name) SelectDrive(s->Drive);
    }
    if (s->IsRun) return;
    // The drive's folder is where the user finds the site's files.
    const std::u16string folder = DriveFolder(s->Drive).u16string();
    Message(ToQ(FormatTextOrRaw(ToU(lang::text(153)), { std::u16string_view(s->Addr), std::u16string_view(s->Drive),
                                                        std::u16string_view(folder) })),
            lang::text(141), QMessageBox::NoIcon);
}

void COpenQuillmapDlg::DisconnectSite(SiteInfo* s)
{
    if (!s || jobs_.Unmounting()) return;
    setEnabled(false);
    jobs_.StartUnmount(platform::utf16_to_utf8(s->Drive), [this, s](int result) { OnUnmountDone(s, result); });
}

void COpenQuillmapDlg::DisconnectSelected()
{
    SiteInfo* site = SelectedSite();
    if (!site || site->IsFolder) return;
    // The map is keyed by name: only the connected record itself is disconnected.
    auto it = m_mapConnected.find(site->Name);
    if (it != m_mapConnected.end() && it->second == site) DisconnectSite(site);
}

void COpenQuillmapDlg::OnUnmountDone(SiteInfo* s, int result)
{
    setEnabled(true);
    if (result != ResultOk) {
        const QString text = ToQ(FormatTextOrRaw(ToU(lang::text(150)), { std::u16string_view(s->Drive),
                                                                        std::u16string_view(ApiResultText(result)) }));
        Message(text, lang::text(141), QMessageBox::Critical, QMessageBox::Ok, this);
        return;
    }
    RemoveConnectedMenu(TrayMenuModel::ConnectedTitle(*s));
    StatusSiteRemoved(s->Name);
    m_mapConnected.erase(s->Name);
    m_logManager.AddLine(s->Name, ToU(lang::text(184)), { std::u16string_view(s->Addr) });
    m_logManager.Close(s->Name);
    if (name_ && ToU(name_->text()) == s->Name) SetEditable(true);
    FillDriveLetters();
    SelectDrive(s->Drive);
    Message(ToQ(FormatTextOrRaw(ToU(lang::text(154)), { std::u16string_view(s->Drive), std::u16string_view(s->Addr) })),
            lang::text(141), QMessageBox::NoIcon);
}

void COpenQuillmapDlg::ResyncMountedDrives()
{
    for (const auto& mounted : MountedSites(api_)) {
        QTreeWidgetItem* item = m_tree->FindItemByName(m_tree->RootItem(), mounted.name);
        if (SiteInfo* s = m_tree->RecordOf(item)) Post([this, s] { OnMountDone(s, ResultOk, false); });
    }
}

void COpenQuillmapDlg::OnAutoConnect(SiteInfo* s)
{
    if (std::find(autoConnect_.begin(), autoConnect_.end(), s) == autoConnect_.end()) autoConnect_.push_back(s);
    ConnectLater();
}

void COpenQuillmapDlg::ConnectLater()
{
    if (!autoConnect_.empty()) Post([this] { ConnectNextQueued(); });
}

void COpenQuillmapDlg::ConnectNextQueued()
{
    // One connect at a time: the next one starts when this one has its result.
    while (!connecting_ && !autoConnect_.empty()) {
        SiteInfo* s = autoConnect_.front();
        autoConnect_.pop_front();
        // The record must still be in the tree (an import replaces it) and not connected yet
        // (the drive may have been found mounted at start).
        if (!m_tree->WidgetOfRecord(s) || IsSiteConnected(s->Name)) continue;
        ConnectSite(s);
        return;
    }
}

void COpenQuillmapDlg::Explore(const SiteInfo* s)
{
    if (!s) return;
    if (auto folder = DriveFolder(s->Drive); !folder.empty()) OpenOrTell(folder);
}
