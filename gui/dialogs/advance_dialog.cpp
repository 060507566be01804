/*
 * Binds the advanced-options controls by number, fills them from the site record in OnInitDialog,
 * and on OK checks both numeric edits before anything is written back. m_nConnTime and m_nConnNum
 * carry the numbers between filling and storing, so an edit missing from the template leaves the
 * record's value unchanged. The connection-time edit 1046 is enabled only while check box 1115 is
 * checked, both at init and on each click.
 */
#include "gui/dialogs/advance_dialog.hpp"

#include "desktop/lang_pack.hpp"
#include "gui/dialogs/dialog_checks.hpp"
#include "gui/dialogs/dialog_controls.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/sites/site_info.hpp"

#include <QComboBox>
#include <QLineEdit>

CAdvanceDlg::CAdvanceDlg(QWidget* parent) : CDialogBase(template_id, parent)
{
    SetBackground(284);
    SetEditFrames({1046, 1047});
    dialog_controls::on_click(this, 1115, [this] { OnRemainCon(); });
    dialog_controls::on_click(this, 1013, [this] { OnOK(); });
    dialog_controls::on_click(this, 1014, [this] { reject(); });
}

int CAdvanceDlg::SetSite(SiteInfo* site)
{
    m_pSite = site;
    return 0;
}

void CAdvanceDlg::OnInitDialog()
{
    if (m_pSite) {
        dialog_controls::set_check(this, 1114, m_pSite->IsPassive);
        dialog_controls::set_check(this, 1115, m_pSite->IsRemainCon);
        m_nConnTime = m_pSite->ConnTime;
        m_nConnNum = m_pSite->ConnNum;
        dialog_controls::enable(this, 1046, m_pSite->IsRemainCon != 0);
        // A stored transfer type beyond the combo's items selects nothing (-1) instead of an index
        // the combo lacks.
        if (auto* combo = control<QComboBox>(1049))
            combo->setCurrentIndex(m_pSite->TransType < combo->count() ? m_pSite->TransType : -1);
    }
    if (auto* edit = control<QLineEdit>(1046))
        edit->setText(QString::number(m_nConnTime));
    if (auto* edit = control<QLineEdit>(1047))
        edit->setText(QString::number(m_nConnNum));
    SetTitleText(245);
    SkinLabel(1132, true);
    for (int id : {1116, 1117, 1118})
        SkinLabel(id);
    SkinCombo(1049);
    SkinCheck(1114);
    SkinCheck(1115);
    SkinOkCancel(1013);
    SkinOkCancel(1014);
    SkinTitleButtons();
}

void CAdvanceDlg::OnRemainCon() { dialog_controls::enable(this, 1046, dialog_controls::check(this, 1115) != 0); }

void CAdvanceDlg::OnOK()
{
    struct Field {
        int id, min, max;
        int* value;
    };
    // Each edit must parse and lie in its range: time 1..60, connections 1..10. The first failure
    // shows its prompt, refocuses and selects the text, and returns before the record is touched.
    // For example, "0" in 1046 shows "Please enter an integer between 1 and 60."
    const Field fields[] = {
        {1046, conn_time_min, conn_time_max, &m_nConnTime},
        {1047, conn_num_min, conn_num_max, &m_nConnNum},
    };
    for (const Field& f : fields) {
        auto* edit = control<QLineEdit>(f.id);
        if (!edit)
            continue;
        IntField typed = CheckIntRange(edit->text(), f.min, f.max);
        if (!typed.value) {
            ShowDialogMessage(this, typed.prompt);
            edit->setFocus();
            edit->selectAll();
            return;
        }
        *f.value = *typed.value;
    }
    if (m_pSite) {
        m_pSite->IsPassive = dialog_controls::check(this, 1114);
        m_pSite->IsRemainCon = dialog_controls::check(this, 1115);
        m_pSite->ConnTime = m_nConnTime;
        m_pSite->ConnNum = m_nConnNum;
        auto* combo = control<QComboBox>(1049);
        // Without the combo the stored type is -1, the same value currentIndex gives for no
        // selection.
        m_pSite->TransType = combo ? combo->currentIndex() : -1;
    }
    accept();
}
