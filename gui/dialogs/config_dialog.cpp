/*
 * Edits the program options through a COption reference. Five check boxes are bound through a
 * table of getter and setter member pointers; the log folder and maximum size are held in members
 * between the controls and the record. OnInitDialog fills the controls from the record. OnOK reads
 * them back through FromControls and vets the logging group with CheckLogOptions. Only after both
 * succeed does it write every option and save to m_folder. The log group's controls follow check
 * box 1061 through OnWriteLog.
 */
#include "gui/dialogs/config_dialog.hpp"

#include "desktop/lang_pack.hpp"
#include "desktop/option.hpp"
#include "gui/dialogs/dialog_checks.hpp"
#include "gui/dialogs/dialog_controls.hpp"
#include "gui/dialogs/message_box.hpp"

#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>

namespace {

// The bound check boxes and the option each shows, in the order OK stores them.
struct CheckBinding {
    int id;
    bool (COption::*get)() const;
    void (COption::*set)(bool);
};
// One table drives loading, skinning and storing, so a new row binds another option in all three
// places.
constexpr CheckBinding check_bindings[] = {
    {1050, &COption::GetOpenExplorer, &COption::SetOpenExplorer},
    {1051, &COption::GetSelectInStatus, &COption::SetSelectInStatus},
    {1052, &COption::GetRunAtStartup, &COption::SetRunAtStartup},
    {1055, &COption::GetTrayShowsAlways, &COption::SetTrayShowsAlways},
    {1061, &COption::GetWriteLog, &COption::SetWriteLog},
};

} // namespace

CConfigDlg::CConfigDlg(COption& options, QWidget* parent, std::filesystem::path folder)
    : CDialogBase(template_id, parent), m_option(options), m_folder(std::move(folder))
{
    SetBackground(282);
    dialog_controls::on_click(this, 1061, [this] { OnWriteLog(); });
    dialog_controls::on_click(this, 1063, [this] { OnBrowse(); });
    dialog_controls::on_click(this, 1064, [this] { OnNotImplemented(); });
    dialog_controls::on_click(this, 1066, [this] { OnNotImplemented(); });
    dialog_controls::on_click(this, 1119, [this] { OnOK(); });
    dialog_controls::on_click(this, 1120, [this] { reject(); });
}

void CConfigDlg::OnInitDialog()
{
    for (const CheckBinding& b : check_bindings)
        dialog_controls::set_check(this, b.id, (m_option.*b.get)() ? 1 : 0);
    m_nMaxLogSizeKB = m_option.GetMaxLogSizeKB();
    m_strLogFolder = m_option.GetLogFolder();
    ToControls();
    // Run after the checks are set, so the log group's enabled state matches the stored option
    // rather than the template's defaults.
    OnWriteLog();
    SetTitleText(264);
    SkinLabel(1130, true);
    // The log group's captions on the dialog's background, its buttons in the dialog's own look.
    for (int id : {1056, 1057})
        SkinLabel(id);
    for (int id : {1063, 1064, 1066})
        SkinOkCancel(id);
    for (const CheckBinding& b : check_bindings)
        SkinCheck(b.id);
    SkinOkCancel(1119);
    SkinOkCancel(1120);
    SkinTitleButtons();
}

void CConfigDlg::ToControls()
{
    if (auto* edit = control<QLineEdit>(1062))
        edit->setText(QString::fromStdU16String(m_strLogFolder));
    if (auto* edit = control<QLineEdit>(size_edit_id))
        edit->setText(QString::number(m_nMaxLogSizeKB));
}

// Only the size edit can fail here; the folder is taken as typed. Text that is not an integer
// shows the generic prompt and returns false with m_nMaxLogSizeKB unchanged. The range is checked
// later, in OnOK.
bool CConfigDlg::FromControls()
{
    if (auto* edit = control<QLineEdit>(1062))
        m_strLogFolder = edit->text().toStdU16String();
    if (auto* edit = control<QLineEdit>(size_edit_id)) {
        std::optional<int> size = ParseIntText(edit->text());
        if (!size) {
            ShowDialogMessage(this, IntegerPrompt());
            edit->setFocus();
            edit->selectAll();
            return false;
        }
        m_nMaxLogSizeKB = *size;
    }
    return true;
}

void CConfigDlg::OnWriteLog()
{
    const bool on = dialog_controls::check(this, 1061) != 0;
    // The folder edit, its two buttons and the size edit are greyed out while logging is off.
    for (int id : {1062, 1063, 1064, size_edit_id})
        dialog_controls::enable(this, id, on);
}

void CConfigDlg::OnBrowse()
{
    // Reading the edit first lets a folder typed but not confirmed become the chooser's start, if
    // it exists. It is also what remains when the chooser is cancelled.
    if (auto* edit = control<QLineEdit>(1062))
        m_strLogFolder = edit->text().toStdU16String();
    // A folder that does not exist yet would leave its name typed in the chooser, to be added
    // to whatever folder the user then picks; the chooser starts at the home folder instead.
    QString start = QString::fromStdU16String(m_strLogFolder);
    if (!QFileInfo(start).isDir())
        start.clear();
    QString picked = QFileDialog::getExistingDirectory(
        nullptr, lang::text(130), start, QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    // A cancelled chooser returns an empty string, which keeps the folder already held.
    if (!picked.isEmpty())
        m_strLogFolder = picked.toStdU16String();
    if (auto* edit = control<QLineEdit>(1062))
        edit->setText(QString::fromStdU16String(m_strLogFolder));
}

void CConfigDlg::OnNotImplemented()
{
    RunMessageBox(this, QMessageBox::NoIcon, lang::text(141), lang::text(not_yet_available_text));
}

void CConfigDlg::OnOK()
{
    if (!FromControls())
        return;
    const bool writeLog = dialog_controls::check(this, 1061) != 0;
    // A nonzero result is the language text to show, and the dialog stays open with nothing
    // stored. For example, with logging on and an empty folder the result is 186.
    if (int text = CheckLogOptions(writeLog, QString::fromStdU16String(m_strLogFolder), m_nMaxLogSizeKB)) {
        ShowDialogMessage(this, lang::text(text));
        return;
    }
    // Nothing reaches the record until every check has passed; then all options are stored and
    // saved together.
    for (const CheckBinding& b : check_bindings)
        (m_option.*b.set)(dialog_controls::check(this, b.id) != 0);
    m_option.SetLogFolder(m_strLogFolder);
    m_option.SetMaxLogSizeKB(m_nMaxLogSizeKB);
    m_option.Save(m_folder);
    accept();
}
