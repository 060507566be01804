// The main window's site fields: showing the selected item's record, reading it back, locking
// the fields of a connected site, and the drive letters offered.

#include "gui/main/main_window.hpp"

#include "desktop/lang_pack.hpp"
#include "gui/dialogs/dialog_checks.hpp"
#include "gui/dialogs/login_dialog.hpp"
#include "gui/main/command_ids.hpp"
#include "gui/main/drive_letters.hpp"
#include "gui/main/qt_text.hpp"
#include "gui/main/site_address.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>

using namespace main_window;

namespace {

void Enable(QWidget* form, std::initializer_list<int> ids, bool enable)
{
    // Any id with no matching control under form is skipped.
    for (int id : ids)
        if (auto* w = lang::ctl<QWidget>(form, id)) w->setEnabled(enable);
}

void SetCheck(QAbstractButton* b, int value)
{
    if (b) b->setChecked(value != 0);
}

// A missing button reads as unchecked, 0.
int Check(const QAbstractButton* b) { return b && b->isChecked() ? 1 : 0; }

void SetText(QLineEdit* e, const QString& text)
{
    if (e) e->setText(text);
}

// A missing edit reads as an empty string.
QString Text(const QLineEdit* e) { return e ? e->text() : QString(); }

} // namespace

QTreeWidgetItem* COpenQuillmapDlg::Selected() const { return m_tree ? m_tree->currentItem() : nullptr; }

SiteInfo* COpenQuillmapDlg::SelectedSite() const { return m_tree ? m_tree->RecordOf(Selected()) : nullptr; }

bool COpenQuillmapDlg::eventFilter(QObject* watched, QEvent* event)
{
    // Focus in records the name and focus out compares against it, so a rename is seen only when
    // the user leaves the name edit.
    if (watched == name_ && event->type() == QEvent::FocusIn) OnNameSetFocus();
    if (watched == name_ && event->type() == QEvent::FocusOut) OnNameKillFocus();
    return QDialog::eventFilter(watched, event);
}

void COpenQuillmapDlg::FillDriveLetters()
{
    if (!drive_) return;
    drive_->clear();
    // Only free letters are listed, so a letter held by a mounted drive is not offered.
    // OnUnmountDone calls this so that the freed letter returns.
    for (const auto& letter : FreeDriveLetters(DriveLetterInUse))
        drive_->addItem(ToQ(letter));
}

void COpenQuillmapDlg::SelectDrive(std::u16string_view drive)
{
    if (!drive_) return;
    // Letters offered only for this site go when another item is shown.
    for (int i = drive_->count() - 1; i >= 0; --i)
        if (drive_->itemData(i).toBool()) drive_->removeItem(i);
    // With no drive given, the first entry is chosen.
    int index = 0;
    if (!drive.empty()) {
        index = -1;
        // The first entry whose text starts with the site's drive is taken.
        for (int i = 0; i < drive_->count() && index < 0; ++i)
            if (drive_->itemText(i).startsWith(ToQ(drive))) index = i;
        // The site's own letter, in use by its own drive or another's, still shows as its letter:
        // never one the user did not choose. A letter in use is refused at connect.
        const std::u16string letter = DriveLetterText(drive);
        if (index < 0 && !letter.empty()) {
            index = 0;
            // The inserted letter goes before the first entry that sorts after it, which keeps the
            // list ordered. For example, with entries D and G, an F is placed at index 1.
            while (index < drive_->count() && drive_->itemText(index) < ToQ(letter))
                ++index;
            drive_->insertItem(index, ToQ(letter), true);
        }
        if (index < 0) index = 0;
    }
    // An empty box gets index -1, that is, no selection.
    drive_->setCurrentIndex(drive_->count() ? index : -1);
}

void COpenQuillmapDlg::OnTreeSelChanged(QTreeWidgetItem* item)
{
    if (!item) return;
    // The root item always unlocks the fields.
    if (item == m_tree->RootItem()) SetEditable(true);
    // The box is reset to its first entry before ShowSiteFields picks the record's own letter.
    if (drive_ && drive_->count()) drive_->setCurrentIndex(0);
    ShowSiteFields(m_tree->RecordOf(item));
}

void COpenQuillmapDlg::ShowSiteFields(const SiteInfo* s)
{
    if (!s) return;
    const bool site = !s->IsFolder;
    // The root item's name cannot be edited.
    if (name_) name_->setEnabled(Selected() != m_tree->RootItem());
    Enable(form_, { id_edit_addr, id_edit_port, id_check_anonymous, id_check_save, id_check_boot, id_combo_type,
                    id_combo_drive }, site);
    // The id and password fields are open only for a site whose login is not anonymous.
    Enable(form_, { id_edit_id, id_edit_pwd }, site && !s->IsAnnoy);

    SetText(name_, ToQ(s->Name));
    // A folder shows blank defaults with every site field disabled.
    if (!site) {
        SetText(addr_, {});
        SetText(port_, QStringLiteral("21"));
        if (type_) type_->setCurrentIndex(0);
        SelectDrive({});
        for (auto* b : { anonymous_, save_, run_, boot_ })
            SetCheck(b, 0);
        SetText(id_, {});
        SetText(pwd_, {});
        return;
    }
    SetText(addr_, ToQ(s->Addr));
    SetText(port_, QString::number(s->Port));
    if (type_) type_->setCurrentIndex(s->Type);
    SelectDrive(s->Drive);
    SetCheck(anonymous_, s->IsAnnoy);
    SetCheck(save_, s->IsSave);
    SetCheck(run_, s->IsRun);
    SetCheck(boot_, s->IsBoot);
    SetText(id_, ToQ(s->ID));
    SetText(pwd_, ToQ(s->PWD));
    // A site that is already connected gets locked fields.
    SetEditable(!IsSiteConnected(ToU(Text(name_))));
}

void COpenQuillmapDlg::TellAddressPort(std::u16string_view addr)
{
    // Shows the warning for the port part of the address, which must be in the range 1 to 65535.
    Message(CheckIntRange(ToQ(SplitSiteAddress(addr).port_text), 1, 65535).prompt, lang::text(141),
            QMessageBox::Warning);
}

bool COpenQuillmapDlg::SplitAddressField(bool tell)
{
    if (!addr_) return true;
    // A scratch record is built from the fields. TakeSiteAddress splits out any parts a pasted
    // address carries, and only the fields that change are written back.
    SiteInfo typed;
    typed.Addr = ToU(addr_->text());
    typed.Type = type_ ? std::max(type_->currentIndex(), 0) : 0;
    typed.Port = Text(port_).toInt();
    typed.ID = ToU(Text(id_));
    typed.PWD = ToU(Text(pwd_));
    const SiteInfo before = typed;
    // On refusal the fields stay as typed. With tell set, the user is warned and the address edit
    // takes focus.
    if (!TakeSiteAddress(typed)) {
        if (tell) {
            TellAddressPort(typed.Addr);
            addr_->setFocus();
        }
        return false;
    }
    if (typed == before) return true;
    // The fields show what a connect uses: the pasted address's parts each in their own.
    addr_->setText(ToQ(typed.Addr));
    if (typed.Type != before.Type && type_) type_->setCurrentIndex(typed.Type);
    if (typed.Port != before.Port) SetText(port_, QString::number(typed.Port));
    // A user name taken from the address turns anonymous off and unlocks the login fields, because
    // the address's login replaces the anonymous one.
    if (typed.ID != before.ID) {
        if (anonymous_) anonymous_->setChecked(false);
        Enable(form_, { id_edit_id, id_edit_pwd }, true);
        SetText(id_, ToQ(typed.ID));
        SetText(pwd_, ToQ(typed.PWD));
    }
    return true;
}

bool COpenQuillmapDlg::ReadSiteFields(SiteInfo* s)
{
    // Splitting runs first, so the fields read below already hold the pasted address's parts.
    if (!SplitAddressField(true)) return false;
    // A port that is not a number in range stops the action (the edit keeps the focus).
    auto port = CheckIntRange(Text(port_), 1, 65535);
    if (!port.value) {
        Message(port.prompt, lang::text(141), QMessageBox::Warning);
        if (port_) port_->setFocus();
        return false;
    }
    // A null record only validates the fields.
    if (!s) return true;
    s->SetName(ToU(Text(name_)));
    s->SetAddr(ToU(Text(addr_)));
    s->Port = *port.value;
    // A type box with no selection, index -1, is stored as 0.
    s->Type = type_ ? std::max(type_->currentIndex(), 0) : 0;
    s->IsAnnoy = Check(anonymous_);
    s->SetID(ToU(Text(id_)));
    s->SetPWD(ToU(Text(pwd_)));
    s->IsSave = Check(save_);
    s->IsRun = Check(run_);
    s->IsBoot = Check(boot_);
    s->SetDrive(drive_ ? ToU(drive_->currentText()) : std::u16string());
    return true;
}

void COpenQuillmapDlg::SetEditable(bool e)
{
    // The run and boot checks are not in this list, so they keep their state while a site is
    // connected.
    Enable(form_, { id_edit_name, id_edit_addr, id_edit_port, id_combo_type, id_combo_drive, id_check_anonymous,
                    id_check_save }, e);
    // An anonymous login is filled in for the user: its fields stay locked.
    Enable(form_, { id_edit_id, id_edit_pwd }, e && !Check(anonymous_));
    SetConnectLook(e);
}

void COpenQuillmapDlg::OnAnonymousClicked()
{
    SiteInfo* s = SelectedSite();
    if (!s || s->IsFolder) return;
    const bool on = Check(anonymous_);
    // Only the fields change. The record takes the anonymous login or its own login when
    // ReadSiteFields next runs.
    SetText(id_, on ? ToQ(CLoginDlg::anonymous_user) : ToQ(s->ID));
    SetText(pwd_, on ? ToQ(CLoginDlg::anonymous_password) : ToQ(s->PWD));
    Enable(form_, { id_edit_id, id_edit_pwd }, !on);
}

void COpenQuillmapDlg::OnTypeChosen(int kind)
{
    // A port the user has edited is never replaced.
    if (!port_ || port_->isModified()) return;
    const QString port = port_->text();
    // The port follows the type only when it is empty or one of the two defaults. For example, 21
    // becomes 80 for kind 1, while 2121 is kept.
    if (!port.isEmpty() && port != QStringLiteral("21") && port != QStringLiteral("80")) return;
    port_->setText(kind == 1 ? QStringLiteral("80") : QStringLiteral("21"));
}

void COpenQuillmapDlg::OnNameSetFocus() { m_strNameBeforeEdit = ToU(Text(name_)); }

void COpenQuillmapDlg::OnNameKillFocus()
{
    const std::u16string now = ToU(Text(name_));
    // Leaving the field without a change does nothing.
    if (now == m_strNameBeforeEdit) return;
    // Only the tray item and the tree text are renamed here. The record's Name is set by
    // ReadSiteFields.
    trayModel_.RenameSiteItem(m_strNameBeforeEdit, now);
    DrawTrayMenu();
    if (QTreeWidgetItem* item = Selected()) item->setText(0, ToQ(now));
    // The new name becomes the baseline, so a second focus loss with no edit does nothing.
    m_strNameBeforeEdit = now;
}
