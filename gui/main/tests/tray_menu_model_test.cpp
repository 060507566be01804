// The tray menu's layout, its site submenu and the popups of connected sites, found by number.

#include "gui/main/command_ids.hpp"
#include "gui/main/tray_menu_model.hpp"

#include <gtest/gtest.h>

namespace main_window {
namespace {

// Gives each text id a text of its own, "t" followed by the number, so a test can tell which id an
// item's text came from: 135 gives u"t135".
std::u16string Text(int id)
{
    std::string s = "t" + std::to_string(id);
    return std::u16string(s.begin(), s.end());
}

// A site record, not a folder, with only a name and a drive, which is enough for connect items and
// for ConnectedTitle's "drive, blank, name" title.
SiteInfo Site(std::u16string name, std::u16string drive)
{
    SiteInfo s;
    s.IsFolder = 0;
    s.Name = std::move(name);
    s.Drive = std::move(drive);
    return s;
}

// The items as one line: ids for commands, "-" for separators, "S" for the site submenu and the
// title for connected popups.
std::string Shape(const TrayMenuModel& m)
{
    std::string out;
    for (const auto& i : m.Items()) {
        if (!out.empty()) out += ' ';
        switch (i.kind) {
        case TrayItem::command: out += std::to_string(i.id); break;
        case TrayItem::separator: out += '-'; break;
        case TrayItem::site_submenu: out += 'S'; break;
        case TrayItem::connected_popup: out += std::string(i.text.begin(), i.text.end()); break;
        }
    }
    return out;
}

// The layout Build makes with no connected site: two commands, a separator, the site submenu at
// index 3, a separator, five commands, a separator and exit.
constexpr const char* fixed_shape = "50001 50002 - S - 50003 50005 50006 50009 50007 - 50010";

TEST(TrayMenu, LayoutTextsAndTheStartAtLoginCheck)
{
    TrayMenuModel m;
    m.Build(Text, true);
    EXPECT_EQ(Shape(m), fixed_shape);
    // Index 3 is the submenu, titled from text 135; index 11 is exit (text 140) and index 8 the
    // item built from text 172.
    EXPECT_EQ(m.Items()[3].text, u"t135");
    EXPECT_EQ(m.Items()[11].text, u"t140");
    EXPECT_EQ(m.Items()[8].text, u"t172");
    // Build(Text, true) checked the run-at-startup item; the setter changes the flag on that item
    // in place.
    EXPECT_TRUE(m.RunAtStartupChecked());
    m.SetRunAtStartupChecked(false);
    EXPECT_FALSE(m.RunAtStartupChecked());
    // A rebuild takes the check from its argument, not from the earlier setter call.
    m.Build(Text, false);
    EXPECT_FALSE(m.RunAtStartupChecked());
}

TEST(TrayMenu, SiteItemsAreNumberedByCountAndFoundByText)
{
    TrayMenuModel m;
    m.Build(Text, true);
    SiteInfo a = Site(u"A", u"X:"), b = Site(u"B", u"Y:"), c = Site(u"C", u"Z:");
    m.AddSiteItem(u"A", &a);
    m.AddSiteItem(u"B", &b);
    ASSERT_EQ(m.SiteItems().size(), 2u);
    // Ids are 40000 plus the number of adds since the last Build: A gets 40000 and B gets 40001.
    EXPECT_EQ(m.SiteItems()[0].id, 40000);
    EXPECT_EQ(m.SiteItems()[1].id, 40001);
    EXPECT_EQ(m.FindSiteItem(40001)->site, &b);

    // The count only grows, so a removal never frees an id for the next item.
    EXPECT_TRUE(m.RemoveSiteItem(u"A"));
    EXPECT_FALSE(m.RemoveSiteItem(u"A"));
    m.AddSiteItem(u"C", &c);
    // C is the third add since Build, so it gets 40002 even though only B remains.
    EXPECT_EQ(m.SiteItems().back().id, 40002);

    EXPECT_TRUE(m.RenameSiteItem(u"B", u"B2"));
    EXPECT_EQ(m.SiteItems()[0].id, 40001) << "a rename keeps the id";
    EXPECT_TRUE(m.HasSiteItem(u"B2"));
    EXPECT_FALSE(m.HasSiteItem(u"B"));
    EXPECT_FALSE(m.RenameSiteItem(u"nothing", u"x"));
    // By record, even while another item shows the same text.
    EXPECT_TRUE(m.RenameSiteItem(u"B2", u"C"));
    // Both items now read "C"; the lookup by record finds 40001 through its site pointer, and
    // 40002 keeps its text.
    EXPECT_TRUE(m.RenameSiteItemOf(&b, u"B"));
    EXPECT_EQ(m.FindSiteItem(40001)->text, u"B");
    EXPECT_EQ(m.FindSiteItem(40002)->text, u"C");
    EXPECT_FALSE(m.RenameSiteItemOf(&a, u"x")) << "A's item was removed";
    // A null record matches no item, even when some item's site pointer is null.
    EXPECT_FALSE(m.RenameSiteItemOf(nullptr, u"x"));

    // A rebuild starts the submenu afresh.
    m.Build(Text, true);
    EXPECT_TRUE(m.SiteItems().empty());
    m.AddSiteItem(u"A", &a);
    // Build reset the count to zero, so numbering starts again at 40000.
    EXPECT_EQ(m.SiteItems()[0].id, 40000);
}

TEST(TrayMenu, ConnectedPopupsSitAboveTheExitSeparatorAndGoWithTheLastSite)
{
    TrayMenuModel m;
    m.Build(Text, true);
    SiteInfo work = Site(u"Work", u"Z:"), home = Site(u"Home", u"Y:");

    // Count 1 marks the first connected site, so a separator goes in ahead of the popup; both land
    // just before the exit separator and exit.
    m.AddConnected(&work, 1);
    EXPECT_EQ(Shape(m), "50001 50002 - S - 50003 50005 50006 50009 50007 - Z: Work - 50010");
    // k is 1 here, so 42002 is site_disconnect_base plus 1; the status and open ids are likewise
    // 41002 and 43002.
    EXPECT_EQ(work.DisconnectCmdId, 42002);
    // Count 2 adds no second separator; Home's popup follows Work's, still before the last two
    // items.
    m.AddConnected(&home, 2);
    EXPECT_EQ(Shape(m), "50001 50002 - S - 50003 50005 50006 50009 50007 - Z: Work Y: Home - 50010");
    EXPECT_EQ(home.DisconnectCmdId, 42003);
    EXPECT_EQ(m.ConnectedMenuCount(), 2);

    struct Case { int kind, id; SiteInfo* site; };
    // kind picks the popup item (0 status, 1 disconnect, 2 open). An id from another kind's range,
    // a kind outside 0..2, or an id that no popup holds gives null.
    for (const Case& c : { Case { 0, 41002, &work }, Case { 1, 42002, &work }, Case { 2, 43002, &work },
                           Case { 0, 41003, &home }, Case { 1, 42003, &home }, Case { 2, 43003, &home },
                           Case { 1, 41002, nullptr }, Case { 0, 42002, nullptr }, Case { 3, 42002, nullptr },
                           Case { 1, 42004, nullptr } })
        EXPECT_EQ(m.FindConnectedSite(c.kind, c.id), c.site) << c.kind << " " << c.id;

    // Count 2 before the removal: Work's popup goes, but the separator stays for Home.
    EXPECT_TRUE(m.RemoveConnected(u"Z: Work", 2));
    EXPECT_EQ(Shape(m), "50001 50002 - S - 50003 50005 50006 50009 50007 - Y: Home - 50010");
    EXPECT_EQ(m.FindConnectedSite(1, 42002), nullptr);
    // Work's popup is already gone, so this gives false and changes nothing.
    EXPECT_FALSE(m.RemoveConnected(u"Z: Work", 1));
    // Count 1 before the removal: the last popup takes its separator with it, which restores the
    // fixed layout.
    EXPECT_TRUE(m.RemoveConnected(u"Y: Home", 1));
    EXPECT_EQ(Shape(m), fixed_shape);

    // A new popup never reuses the numbers of one that went.
    m.AddConnected(&work, 1);
    // The popup counter stood at 2 and is never reset, so k is 3 and the ids become 42004 and
    // 43004.
    EXPECT_EQ(work.DisconnectCmdId, 42004);
    EXPECT_EQ(m.FindConnectedSite(2, 43004), &work);
}

TEST(TrayMenu, PopupsAreSearchedOnlyBelowTheirSeparator)
{
    // The walk stops at the separator above the popups, so the fixed items above are never taken
    // for popups whatever their ids.
    TrayMenuModel m;
    m.Build(Text, true);
    // With no popups, the walk starts at index 9 (50007), passes commands that are not popups, and
    // stops at the separator at index 4.
    EXPECT_EQ(m.FindConnectedSite(0, 50003), nullptr);
    EXPECT_EQ(m.FindConnectedSite(0, 41001), nullptr);
}

TEST(CommandRanges, EachIdReachesItsHandler)
{
    struct Case { int id; CommandKind kind; };
    // The cases check both ends of each range: 40000–41000 connect, 41001–42000 status,
    // 42001–43000 disconnect, 43001–44000 explore; ids outside these ranges are fixed, and 0 is
    // none.
    for (const Case& c : { Case { 40000, CommandKind::site_connect }, Case { 41000, CommandKind::site_connect },
                           Case { 41001, CommandKind::site_status }, Case { 42000, CommandKind::site_status },
                           Case { 42001, CommandKind::site_disconnect }, Case { 43000, CommandKind::site_disconnect },
                           Case { 43001, CommandKind::site_explore }, Case { 44000, CommandKind::site_explore },
                           Case { 44001, CommandKind::fixed }, Case { 39999, CommandKind::fixed },
                           Case { 50010, CommandKind::fixed }, Case { 0, CommandKind::none } })
        EXPECT_EQ(ClassifyCommand(c.id), c.kind) << c.id;
}

} // namespace
} // namespace main_window
