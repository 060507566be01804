/*
 * Keeps a combo box of connected sites, where each entry shows the site's Drive and holds its
 * Name, and a list of the selected site's log lines. Every lookup reads the owner's map through
 * m_pMap. AddSite, RemoveSite and SelectSite take a Name, find its record, and reach the entry by
 * a prefix search for the record's Drive. GetSiteAt goes the other way, from entry to Name to
 * record. ShowSite is the one path that fills the list: it fetches the lines from the log manager
 * and selects the entry, and the buttons pass the selected record to the owner's handlers.
 */
#include "gui/dialogs/status_dialog.hpp"

#include "desktop/lang_pack.hpp"
#include "gui/dialogs/dialog_checks.hpp"
#include "gui/dialogs/dialog_controls.hpp"
#include "gui/logs/log_manager.hpp"
#include "gui/sites/site_info.hpp"

#include <QComboBox>
#include <QLabel>
#include <QListWidget>

namespace {

// Each entry keeps its site's Name; the record is looked up in the map when it is needed, so an
// entry never points at a record the window has let go.
constexpr int name_role = Qt::UserRole;

// Builds the string from a pointer and a length, so the view needs no terminating zero.
QString qs(std::u16string_view s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }

} // namespace

CStatusDlg::CStatusDlg(QWidget* parent) : CDialogBase(template_id, parent)
{
    SetBackground(288);
    dialog_controls::on_click(this, 1065, [this] { OnExplore(); });
    dialog_controls::on_click(this, 1128, [this] { OnDisconnect(); });
    dialog_controls::on_click(this, 1067, [this] { OnClearLog(); });
    dialog_controls::on_click(this, 1129, [this] { hide(); });
    dialog_controls::on_click(this, 1102, [this] { showMinimized(); });
    // activated is emitted only for the user's choice, so the setCurrentIndex inside ShowSite does
    // not call back into it.
    if (auto* combo = control<QComboBox>(1137))
        connect(combo, &QComboBox::activated, this, [this](int index) { ShowSite(index); });
}

void CStatusDlg::OnInitDialog()
{
    SetTexts();
    for (int id : {1135, 1136, 1139, 1138})
        SkinLabel(id, true);
    SkinCombo(1137);
    for (int id : {1065, 1067, 1128, 1129})
        SkinOkCancel(id);
    SkinTitleButtons();
    auto* combo = control<QComboBox>(1137);
    // With no combo or no selection the index is -1, GetSiteAt gives null and the label shows text
    // 163.
    ShowSiteName(combo ? combo->currentIndex() : -1);
}

void CStatusDlg::SetTexts()
{
    setWindowTitle(lang::text(274));
    const std::pair<int, int> texts[] = {{1135, 274}, {1065, 275}, {1067, 276}, {1128, 277}, {1129, 171}, {1136, 160}, {1138, 169}};
    for (auto [control, text] : texts)
        dialog_controls::set_text(this, control, lang::text(text));
}

int CStatusDlg::SetSiteMap(const ConnectedSiteMap* map)
{
    m_pMap = map;
    // Always returns 0; only the pointer is kept, so the map must live as long as the window uses
    // it.
    return 0;
}

const SiteInfo* CStatusDlg::Find(std::u16string_view name) const
{
    if (!m_pMap)
        return nullptr;
    auto it = m_pMap->find(name);
    return it == m_pMap->end() ? nullptr : it->second;
}

int CStatusDlg::FindEntry(const SiteInfo& site) const
{
    auto* combo = control<QComboBox>(1137);
    if (!combo)
        return -1;
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    // FindStringPrefix starts after entry 0 and wraps, so entry 0 is tried last; the match is on
    // the start of the text and ignores case. For example, Drive "Z:" against entries {"M:", "Z:"}
    // gives 1.
    return FindStringPrefix(items, 0, qs(site.Drive));
}

void CStatusDlg::AddSite(std::u16string_view name)
{
    // Does nothing for a name that is not in the map, so the owner must put the record in the map
    // before calling this.
    const SiteInfo* site = Find(name);
    auto* combo = control<QComboBox>(1137);
    if (!site || !combo)
        return;
    combo->addItem(qs(site->Drive), qs(name));
    // Selects the new entry, which shows its name and its log.
    ShowSite(combo->count() - 1);
}

void CStatusDlg::RemoveSite(std::u16string_view name)
{
    // The record must still be in the map, because its Drive is what locates the entry.
    const SiteInfo* site = Find(name);
    auto* combo = control<QComboBox>(1137);
    if (!site || !combo)
        return;
    int entry = FindEntry(*site);
    if (entry >= 0)
        combo->removeItem(entry);
    // The list is cleared before entry 0 is shown. When no entry is left, ShowSite returns early,
    // so the list stays empty and the label falls back to text 163.
    ClearList();
    ShowSiteName(0);
    ShowSite(0);
}

void CStatusDlg::SelectSite(std::u16string_view name)
{
    const SiteInfo* site = Find(name);
    if (!site)
        return;
    ShowSite(FindEntry(*site));
}

SiteInfo* CStatusDlg::GetSiteAt(int index) const
{
    auto* combo = control<QComboBox>(1137);
    if (!combo || index < 0 || index >= combo->count() || !m_pMap)
        return nullptr;
    auto it = m_pMap->find(combo->itemData(index, name_role).toString().toStdU16String());
    return it == m_pMap->end() ? nullptr : it->second;
}

void CStatusDlg::ShowSite(int index)
{
    // An index with no live record changes nothing, so the current selection and list stay as they
    // are.
    const SiteInfo* site = GetSiteAt(index);
    if (!site)
        return;
    std::vector<std::u16string> lines;
    // Without a log manager the site is shown with an empty list.
    if (m_pLogs)
        m_pLogs->GetLines(site->Name, lines);
    ShowSiteName(index);
    if (auto* combo = control<QComboBox>(1137))
        combo->setCurrentIndex(index);
    ClearList();
    if (auto* list = control<QListWidget>(1011))
        for (const std::u16string& line : lines)
            list->addItem(qs(line));
}

void CStatusDlg::ShowSiteName(int index)
{
    const SiteInfo* site = GetSiteAt(index);
    dialog_controls::set_text(this, 1139, site ? qs(site->Name) : lang::text(163));
}

void CStatusDlg::ClearList()
{
    if (auto* list = control<QListWidget>(1011))
        list->clear();
}

void CStatusDlg::OnExplore()
{
    auto* combo = control<QComboBox>(1137);
    const SiteInfo* site = combo ? GetSiteAt(combo->currentIndex()) : nullptr;
    if (site && m_explore)
        m_explore(*site);
}

void CStatusDlg::OnDisconnect()
{
    // The entry goes when the owner reports the site disconnected (RemoveSite): a disconnect
    // that fails leaves the site connected and listed.
    auto* combo = control<QComboBox>(1137);
    // The map check and GetSiteAt's bounds check together mean that an empty combo or an empty map
    // sends no command.
    const SiteInfo* site = combo && m_pMap && !m_pMap->empty() ? GetSiteAt(combo->currentIndex()) : nullptr;
    if (site && m_disconnect)
        m_disconnect(site->DisconnectCmdId);
}

void CStatusDlg::OnClearLog()
{
    auto* combo = control<QComboBox>(1137);
    const SiteInfo* site = combo && m_pMap && !m_pMap->empty() ? GetSiteAt(combo->currentIndex()) : nullptr;
    if (!site)
        return;
    // The manager's lines for the site are cleared first, then the shown list.
    if (m_pLogs)
        m_pLogs->ClearLines(site->Name);
    ClearList();
}

// Escape only hides the window and gives no dialog result, so the window and its entries remain
// for the next show.
void CStatusDlg::reject() { hide(); }
