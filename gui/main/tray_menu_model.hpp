#pragma once
// The tray's popup menu as data: the fixed items, the site submenu with one connect item per site,
// and one popup per connected site (status, disconnect, open) with a separator above them while
// any site is connected. The window draws a menu from it and finds sites by command number here.

#include "gui/sites/site_info.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace main_window {

struct TrayItem {
    enum Kind { command, separator, site_submenu, connected_popup };

    Kind kind = command;
    int id = 0; // command
    std::u16string text;
    bool checked = false;
    // Connected popup: its site and the ids of its items (status, disconnect, open).
    SiteInfo* site = nullptr;
    std::array<int, 3> popupIds {};
};

struct TraySiteItem {
    int id = 0;
    std::u16string text;
    SiteInfo* site = nullptr;
};

class TrayMenuModel {
public:
    using TextSource = std::function<std::u16string(int id)>;

    // Position of the site submenu among the top-level items.
    static constexpr std::size_t site_submenu_position = 3;

    // The fixed layout; the site submenu starts empty (the next item gets 40000). The count of
    // connected popups ever made is kept, so ids of a rebuilt menu never repeat old ones.
    void Build(const TextSource& text, bool runAtStartup);

    // Appends a connect item for the site, numbered 40000 + the submenu's item count.
    void AddSiteItem(std::u16string_view name, SiteInfo* site);
    // Removes the first item with that text; false when there is none.
    bool RemoveSiteItem(std::u16string_view name);
    // Gives the first item with text oldName the new text, keeping its id.
    bool RenameSiteItem(std::u16string_view oldName, std::u16string_view newName);
    // Gives the item of that site the text; false when the site has none.
    bool RenameSiteItemOf(const SiteInfo* site, std::u16string_view name);
    bool HasSiteItem(std::u16string_view name) const;
    const TraySiteItem* FindSiteItem(int id) const;

    // A connected site's popup, titled Drive followed by Name, inserted before the last two
    // items. connectedCount is the number of connected sites including this one: the first adds
    // the separator above the popups. A null site adds only that separator (the popup needs the
    // record). Sets the site's DisconnectCmdId. The popup's item texts come from the pack when the
    // menu is drawn.
    void AddConnected(SiteInfo* site, std::size_t connectedCount);
    // Removes the popup with that title; connectedCount is the number of connected sites before
    // the removal: the last one takes the separator with it.
    bool RemoveConnected(std::u16string_view title, std::size_t connectedCount);
    // The site of the popup whose item number kind (0 status, 1 disconnect, 2 open) has this id.
    SiteInfo* FindConnectedSite(int kind, int id) const;

    void SetRunAtStartupChecked(bool checked);
    bool RunAtStartupChecked() const;
    void SetSiteSubmenuEnabled(bool enabled) { siteSubmenuEnabled_ = enabled; }
    bool SiteSubmenuEnabled() const { return siteSubmenuEnabled_; }

    const std::vector<TrayItem>& Items() const { return items_; }
    const std::vector<TraySiteItem>& SiteItems() const { return siteItems_; }
    int ConnectedMenuCount() const { return connectedMenuCount_; }

    // "Q: Work": a blank between the letter and the name, which would otherwise run together.
    static std::u16string ConnectedTitle(const SiteInfo& site) { return site.Drive + u' ' + site.Name; }

private:
    std::vector<TrayItem> items_;
    std::vector<TraySiteItem> siteItems_;
    int siteMenuCount_ = 0;
    int connectedMenuCount_ = 0;
    bool siteSubmenuEnabled_ = true;
};

} // namespace main_window
