// The tray icon and its menu: the menu drawn from its model, the site submenu, the popups of
// connected sites, and the command router every button and menu item goes through.

#include "gui/main/main_window.hpp"

#include "desktop/lang_pack.hpp"
#include "gui/main/command_ids.hpp"
#include "gui/main/qt_text.hpp"
#include "gui/sites/profile_file.hpp"
#include "gui/sites/site_list_file.hpp"
#include "platform/codepage.hpp"

#include <QFontMetrics>
#include <QMenu>
#include <QSystemTrayIcon>

#include <fstream>

using namespace main_window;

namespace {

// Menu texts show '&' as a mnemonic mark; a site's name shows as it is.
QString MenuText(std::u16string_view text) { return ToQ(text).replace(QLatin1Char('&'), QStringLiteral("&&")); }

// A site's name in a menu, cut in its middle past a bounded width: a long name would widen its
// submenu until it opens under the pointer, where the next click lands on one of its sites.
QString SiteMenuText(const QMenu* menu, std::u16string_view name)
{
    const QString elided = QFontMetrics(menu->font()).elidedText(ToQ(name), Qt::ElideMiddle,
                                                                  COpenQuillmapDlg::max_site_menu_text_px);
    return QString(elided).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// The section names of a site list file in file order; none for a missing or damaged file.
std::vector<std::u16string> SectionNames(const std::filesystem::path& file)
{
    std::vector<std::u16string> names;
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    std::ifstream in(file, std::ios::binary);
    if (error || size > ProfileFile::max_size || !in) return names;
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    try {
        const ProfileFile profile = ProfileFile::Parse(text);
        for (const auto& section : profile.Sections())
            names.push_back(platform::utf8_to_utf16(section.name));
    } catch (const ProfileError&) {
    }
    return names;
}

} // namespace

void COpenQuillmapDlg::BuildTrayMenu()
{
    trayModel_.Build([](int id) { return ToU(lang::text(id)); }, options_.GetRunAtStartup());
    // The site submenu lists the sections of the user's site list that the tree holds as sites.
    for (const std::u16string& name : SectionNames(SiteListFile()))
        if (QTreeWidgetItem* w = m_tree->FindItemByName(m_tree->RootItem(), name); w && !m_tree->RecordOf(w)->IsFolder)
            AddTraySiteItem(name);
    // Sites connected before a rebuild (a language switch) keep their popups.
    std::size_t count = 0;
    for (const auto& [name, s] : m_mapConnected)
        trayModel_.AddConnected(s, ++count);
    DrawTrayMenu();
}

void COpenQuillmapDlg::AddTraySiteItem(std::u16string_view name)
{
    QTreeWidgetItem* w = m_tree->FindItemByName(m_tree->RootItem(), name);
    trayModel_.AddSiteItem(name, m_tree->RecordOf(w));
    DrawTrayMenu();
}

void COpenQuillmapDlg::AddConnectedMenu(std::u16string_view name)
{
    auto it = m_mapConnected.find(name);
    trayModel_.AddConnected(it == m_mapConnected.end() ? nullptr : it->second, m_mapConnected.size());
    DrawTrayMenu();
}

void COpenQuillmapDlg::RemoveConnectedMenu(std::u16string_view title)
{
    trayModel_.RemoveConnected(title, m_mapConnected.size());
    DrawTrayMenu();
}

void COpenQuillmapDlg::DrawTrayMenu()
{
    auto menu = std::make_unique<QMenu>();
    auto add = [this](QMenu* to, const QString& text, int id, bool checked = false) {
        QAction* a = to->addAction(text);
        a->setData(id);
        if (id == cmd_toggle_run_at_startup) {
            a->setCheckable(true);
            a->setChecked(checked);
        }
        QObject::connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
    };
    for (const TrayItem& item : trayModel_.Items()) {
        switch (item.kind) {
        case TrayItem::command: add(menu.get(), MenuText(item.text), item.id, item.checked); break;
        case TrayItem::separator: menu->addSeparator(); break;
        case TrayItem::site_submenu: {
            QMenu* sites = menu->addMenu(MenuText(item.text));
            sites->setEnabled(trayModel_.SiteSubmenuEnabled());
            for (const TraySiteItem& site : trayModel_.SiteItems())
                add(sites, SiteMenuText(sites, site.text), site.id);
            break;
        }
        case TrayItem::connected_popup: {
            QMenu* popup = menu->addMenu(SiteMenuText(menu.get(), item.text));
            add(popup, lang::text(136), item.popupIds[0]);
            add(popup, lang::text(142), item.popupIds[1]);
            add(popup, lang::text(180), item.popupIds[2]);
            break;
        }
        }
    }
    if (tray_) tray_->setContextMenu(menu.get());
    // The old menu may be the one whose item is being handled: it goes once that is done.
    if (trayMenu_) trayMenu_.release()->deleteLater();
    trayMenu_ = std::move(menu);
}

void COpenQuillmapDlg::HideToTray()
{
    if (env_.trayAvailable && env_.trayAvailable())
        hide();
    else
        showMinimized();
}

void COpenQuillmapDlg::ShowAtStart()
{
    if (showAtStart_ || !env_.trayAvailable || !env_.trayAvailable()) show();
}

void COpenQuillmapDlg::OnTraySiteConnect(int id)
{
    const TraySiteItem* item = trayModel_.FindSiteItem(id);
    if (!item || !item->site || !m_tree->WidgetOfRecord(item->site)) return;
    if (IsSiteConnected(item->site->Name)) {
        Message(lang::text(143), lang::text(141), QMessageBox::NoIcon);
        return;
    }
    ConnectSite(item->site);
}

void COpenQuillmapDlg::OnTrayActivated(int reason)
{
    // Some trays report only a plain click where others report the double click.
    if (reason != QSystemTrayIcon::DoubleClick && reason != QSystemTrayIcon::Trigger) return;
    if (options_.GetTrayShowsAlways() || m_mapConnected.empty()) showNormal();
}

void COpenQuillmapDlg::OnCommand(int id)
{
    switch (ClassifyCommand(id)) {
    case CommandKind::none: return;
    case CommandKind::site_connect: OnTraySiteConnect(id); return;
    case CommandKind::site_status:
        if (SiteInfo* s = trayModel_.FindConnectedSite(0, id)) ShowStatusWindow(s->Name);
        return;
    case CommandKind::site_disconnect:
        if (SiteInfo* s = trayModel_.FindConnectedSite(1, id)) DisconnectSite(s);
        return;
    case CommandKind::site_explore: Explore(trayModel_.FindConnectedSite(2, id)); return;
    case CommandKind::fixed: break;
    }
    switch (id) {
    case id_new_site: OnNewSite(); break;
    case id_new_folder: OnNewFolder(); break;
    case id_delete: OnDeleteItem(); break;
    case id_duplicate: OnDuplicate(); break;
    case id_rename: OnRename(); break;
    case id_advanced: OnAdvanced(); break;
    case id_store: OnSaveSite(); break;
    case id_connect: OnConnectToggle(); break;
    case id_check_anonymous: OnAnonymousClicked(); break;
    case id_hide:
    case id_hide_title: HideToTray(); break;
    case id_options:
    case cmd_options: OnOptions(); break;
    case id_export: OnExportSites(); break;
    case id_import: OnImportSites(); break;
    case id_help:
    case cmd_help: OnHelp(); break;
    case id_about:
    case cmd_about: OnAbout(); break;
    case id_menu_button: OnMenuButton(); break;
    case cmd_show_window: showNormal(); break;
    case cmd_show_status: ShowStatusWindow({}); break;
    case cmd_toggle_run_at_startup: {
        const bool on = !trayModel_.RunAtStartupChecked();
        options_.SetRunAtStartup(on);
        trayModel_.SetRunAtStartupChecked(on);
        DrawTrayMenu();
        break;
    }
    case cmd_check_updates:
        if (updater_) updater_->Check(true);
        break;
    case cmd_exit: OnExit(); break;
    case cmd_korean:
    case cmd_english: OnLanguage(id); break;
    default: break; // 1041 and 1102 have no action
    }
}
