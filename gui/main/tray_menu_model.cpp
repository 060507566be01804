/*
 * Keeps the tray menu as data that the window draws from. Build lays out the fixed commands around
 * the site submenu at index 3 and clears the submenu's connect items and their counter. Connect
 * items take ids from that counter, which only Build resets, so a removed item's id is not given
 * to the next item. Connected popups go two from the end, ahead of the exit separator and exit,
 * and take ids from a second counter that no method here resets. The first connected site brings a
 * separator that the last one to go takes away, and FindConnectedSite walks back from the end only
 * as far as that separator, so popups need the built layout.
 */
#include "gui/main/tray_menu_model.hpp"

#include "gui/main/command_ids.hpp"

#include <algorithm>

namespace main_window {

void TrayMenuModel::Build(const TextSource& text, bool runAtStartup)
{
    // Makes a command item whose text is looked up by textId; only the run-at-startup item passes
    // checked.
    auto cmd = [&](int textId, int id, bool checked = false) {
        TrayItem item;
        item.kind = TrayItem::command;
        item.id = id;
        item.text = text(textId);
        item.checked = checked;
        return item;
    };
    TrayItem sep;
    sep.kind = TrayItem::separator;
    TrayItem sites;
    sites.kind = TrayItem::site_submenu;
    sites.text = text(135);

    // The order fixes positions that others rely on: the submenu at index 3
    // (site_submenu_position), and the exit separator and exit as the last two items, which
    // AddConnected inserts before.
    items_ = {
        cmd(133, cmd_show_window),
        cmd(134, cmd_options),
        sep,
        sites,
        sep,
        cmd(136, cmd_show_status),
        cmd(137, cmd_toggle_run_at_startup, runAtStartup),
        cmd(138, cmd_help),
        cmd(172, cmd_check_updates),
        cmd(139, cmd_about),
        sep,
        cmd(140, cmd_exit),
    };
    siteItems_.clear();
    // connectedMenuCount_ is left as it is, so popup ids after a rebuild don't repeat earlier
    // ones.
    siteMenuCount_ = 0;
    siteSubmenuEnabled_ = true;
}

void TrayMenuModel::AddSiteItem(std::u16string_view name, SiteInfo* site)
{
    // The id comes from the count of adds since Build, not from the vector size, so a removal
    // can't hand its id on: after A and B are added and A is removed, C gets 40002.
    siteItems_.push_back({ site_connect_first + siteMenuCount_, std::u16string(name), site });
    ++siteMenuCount_;
}

bool TrayMenuModel::RemoveSiteItem(std::u16string_view name)
{
    auto it = std::find_if(siteItems_.begin(), siteItems_.end(), [&](const auto& i) { return i.text == name; });
    if (it == siteItems_.end()) return false;
    siteItems_.erase(it);
    return true;
}

bool TrayMenuModel::RenameSiteItem(std::u16string_view oldName, std::u16string_view newName)
{
    auto it = std::find_if(siteItems_.begin(), siteItems_.end(), [&](const auto& i) { return i.text == oldName; });
    if (it == siteItems_.end()) return false;
    it->text = newName;
    return true;
}

bool TrayMenuModel::RenameSiteItemOf(const SiteInfo* site, std::u16string_view name)
{
    auto it = std::find_if(siteItems_.begin(), siteItems_.end(), [&](const auto& i) { return i.site == site; });
    // A null site gives false even when some item holds a null record.
    if (!site || it == siteItems_.end()) return false;
    it->text = name;
    return true;
}

bool TrayMenuModel::HasSiteItem(std::u16string_view name) const
{
    return std::any_of(siteItems_.begin(), siteItems_.end(), [&](const auto& i) { return i.text == name; });
}

const TraySiteItem* TrayMenuModel::FindSiteItem(int id) const
{
    auto it = std::find_if(siteItems_.begin(), siteItems_.end(), [&](const auto& i) { return i.id == id; });
    return it == siteItems_.end() ? nullptr : &*it;
}

void TrayMenuModel::AddConnected(SiteInfo* site, std::size_t connectedCount)
{
    // Without the last two items there is nothing to insert before.
    if (items_.size() < 2) return;
    // Inserted ahead of the popup, so the separator sits between the fixed commands and the
    // popups.
    if (connectedCount == 1) {
        TrayItem sep;
        sep.kind = TrayItem::separator;
        items_.insert(items_.end() - 2, sep);
    }
    // A null site still gets the separator above, but takes no number and sets nothing.
    if (!site) return;
    // Pre-increment, so the first popup ever gets k = 1 and each of its ids is its base plus 1.
    const int k = ++connectedMenuCount_;
    TrayItem popup;
    popup.kind = TrayItem::connected_popup;
    popup.text = ConnectedTitle(*site);
    popup.site = site;
    popup.popupIds = { site_status_base + k, site_disconnect_base + k, site_explore_base + k };
    site->DisconnectCmdId = site_disconnect_base + k;
    items_.insert(items_.end() - 2, popup);
}

bool TrayMenuModel::RemoveConnected(std::u16string_view title, std::size_t connectedCount)
{
    auto it = std::find_if(items_.begin(), items_.end(), [&](const TrayItem& i) {
        return i.kind == TrayItem::connected_popup && i.text == title;
    });
    if (it == items_.end()) return false;
    items_.erase(it);
    // With the last popup gone, its separator is third from the end, just before the exit
    // separator. It is erased only when it really is a separator, so the fixed items are left
    // alone otherwise.
    if (connectedCount == 1 && items_.size() >= 3 && (items_.end() - 3)->kind == TrayItem::separator)
        items_.erase(items_.end() - 3);
    return true;
}

SiteInfo* TrayMenuModel::FindConnectedSite(int kind, int id) const
{
    // kind indexes popupIds, so values outside 0..2 are refused; with fewer than three items there
    // is no place to start.
    if (kind < 0 || kind > 2 || items_.size() < 3) return nullptr;
    // Starts just before the exit separator and exit and walks upward. The first separator met is
    // the one above the popups, or, with no popups, the one under the submenu at index 4, so fixed
    // commands are never examined as popups.
    for (auto i = static_cast<std::ptrdiff_t>(items_.size()) - 3; i >= 0; --i) {
        const TrayItem& item = items_[static_cast<std::size_t>(i)];
        if (item.kind == TrayItem::separator) break;
        if (item.kind == TrayItem::connected_popup && item.popupIds[static_cast<std::size_t>(kind)] == id)
            return item.site;
    }
    return nullptr;
}

void TrayMenuModel::SetRunAtStartupChecked(bool checked)
{
    for (auto& item : items_)
        if (item.kind == TrayItem::command && item.id == cmd_toggle_run_at_startup) item.checked = checked;
}

bool TrayMenuModel::RunAtStartupChecked() const
{
    for (const auto& item : items_)
        if (item.kind == TrayItem::command && item.id == cmd_toggle_run_at_startup) return item.checked;
    return false;
}

} // namespace main_window
