/*
 * Collects a site's address, user name and password. The constructor caps the edits at the
 * record's limits, and OnInitDialog copies the read-only record into three strings and then into
 * the edits. OnOK copies the edits back into the strings the getters return. The anonymous check
 * box rewrites both credential strings and refreshes every edit.
 */
#include "gui/dialogs/login_dialog.hpp"

#include "desktop/lang_pack.hpp"
#include "gui/dialogs/dialog_controls.hpp"
#include "gui/sites/site_info.hpp"

#include <QLineEdit>

namespace {

QString qs(const std::u16string& s) { return QString::fromStdU16String(s); }

} // namespace

CLoginDlg::CLoginDlg(QWidget* parent) : CDialogBase(template_id, parent)
{
    // The record takes at most this much; longer input is never typed in.
    if (auto* user = control<QLineEdit>(1002))
        user->setMaxLength(static_cast<int>(SiteInfo::login_limit));
    if (auto* password = control<QLineEdit>(1003))
        password->setMaxLength(static_cast<int>(SiteInfo::login_limit));
    if (auto* address = control<QLineEdit>(1004))
        address->setMaxLength(static_cast<int>(SiteInfo::name_limit));
    SetBackground(285);
    SetEditFrames({1002, 1003, 1004});
    dialog_controls::on_click(this, 1074, [this] { OnAnonymous(); });
    dialog_controls::on_click(this, 1007, [this] { OnOK(); });
    dialog_controls::on_click(this, 1008, [this] { reject(); });
}

int CLoginDlg::SetSite(const SiteInfo* site)
{
    m_pSite = site;
    return 0;
}

void CLoginDlg::OnInitDialog()
{
    if (m_pSite) {
        m_strAddr = m_pSite->Addr;
        m_strUser = m_pSite->ID;
        m_strPwd = m_pSite->PWD;
    }
    SetTitleText(236);
    const std::pair<int, int> texts[] = {
        {1007, 237}, {1008, 238}, {1015, 239}, {1016, 240}, {1017, 241}, {1018, 242}, {1053, 243}, {1074, 244}};
    for (auto [control, text] : texts)
        dialog_controls::set_text(this, control, lang::text(text));
    // Label 1018 first gets language text 242, then the site's name whenever a site is set.
    if (m_pSite)
        dialog_controls::set_text(this, 1018, qs(m_pSite->Name));
    ToEdits();
    SkinLabel(1133, true);
    for (int id : {1015, 1016, 1017, 1018, 1053})
        SkinLabel(id);
    SkinCheck(1074);
    SkinOkCancel(1007);
    SkinOkCancel(1008);
    SkinTitleButtons();
}

void CLoginDlg::OnAnonymous()
{
    // Unchecking empties both fields instead of restoring the record's values.
    if (dialog_controls::check(this, 1074)) {
        m_strUser = anonymous_user;
        m_strPwd = anonymous_password;
    } else {
        m_strUser.clear();
        m_strPwd.clear();
    }
    // ToEdits rewrites all three edits from the members, so an address typed since init is
    // replaced by the stored one.
    ToEdits();
}

void CLoginDlg::ToEdits()
{
    const std::pair<int, const std::u16string*> edits[] = {{1002, &m_strUser}, {1003, &m_strPwd}, {1004, &m_strAddr}};
    for (auto [id, value] : edits)
        if (auto* edit = control<QLineEdit>(id))
            edit->setText(qs(*value));
}

void CLoginDlg::OnOK()
{
    // An edit missing from the template leaves its string as it was filled from the record.
    const std::pair<int, std::u16string*> edits[] = {{1002, &m_strUser}, {1003, &m_strPwd}, {1004, &m_strAddr}};
    for (auto [id, value] : edits)
        if (auto* edit = control<QLineEdit>(id))
            *value = edit->text().toStdU16String();
    m_bAnonymous = dialog_controls::check(this, 1074);
    accept();
}
