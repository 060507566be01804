/*
 * Tests CStatusDlg through a fixture that wires it to a site map, a log manager with a fixed
 * clock, and two handlers that only record the disconnect ids and explored names they receive. A
 * test connects a site by putting it in map_ and then calling AddSite, and disconnects it by
 * calling RemoveSite and then erasing it from map_, as an owner would report it. Helpers read the
 * drive combo, the site label and the log list by control id, so each expectation checks what the
 * window shows.
 */
#include "desktop/option.hpp"
#include "gui/dialogs/status_dialog.hpp"
#include "gui/dialogs/tests/dialog_test_support.hpp"
#include "gui/logs/log_manager.hpp"
#include "gui/sites/site_info.hpp"

#include <QComboBox>
#include <QLabel>
#include <QListWidget>

namespace {

// Builds a site entry with IsFolder cleared, a name, a drive and the id the disconnect handler
// should receive for it.
SiteInfo connected(std::u16string name, std::u16string drive, int disconnectId)
{
    SiteInfo s;
    s.IsFolder = 0;
    s.Name = std::move(name);
    s.Drive = std::move(drive);
    s.DisconnectCmdId = disconnectId;
    return s;
}

class StatusWindow : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        dlg_ = std::make_unique<CStatusDlg>();
        dlg_->SetSiteMap(&map_);
        dlg_->SetLogManager(&logs_);
        // Both handlers only record their argument, so a test can show that the dialog asks its
        // owner and leaves the site listed until RemoveSite.
        dlg_->SetDisconnectHandler([this](int id) { disconnects_.push_back(id); });
        dlg_->SetExploreHandler([this](const SiteInfo& s) { explored_.push_back(s.Name); });
        // All three logs are opened, but only Work and Home get lines: Work one, Home two, More
        // none.
        for (SiteInfo* s : {&work_, &home_, &more_})
            logs_.Open(s->Name);
        logs_.AddLine(work_.Name, u"Connected to %s", {u"dav.example"});
        logs_.AddLine(home_.Name, u"Connected to %s", {u"ftp.example"});
        logs_.AddLine(home_.Name, u"second line", {});
        // Shown before each test, so the visibility checks after clicks and key presses show a
        // change.
        dlg_->show();
    }
    void TearDown() override
    {
        // The dialog holds pointers to map_ and logs_ and is destroyed first, before the base
        // class tears down its own setup.
        dlg_.reset();
        DialogTest::TearDown();
    }

    void connect_site(SiteInfo& s)
    {
        // The map entry comes first: the dialog resolves the name through the map, and a name that
        // is not there leaves the window unchanged.
        map_[s.Name] = &s;
        dlg_->AddSite(s.Name);
    }

    QComboBox* combo() { return dlg_->control<QComboBox>(1137); }
    QString site_label() { return dlg_->control<QLabel>(1139)->text(); }
    QStringList list()
    {
        QStringList lines;
        auto* box = dlg_->control<QListWidget>(1011);
        for (int i = 0; i < box->count(); ++i)
            lines << box->item(i)->text();
        return lines;
    }
    QStringList entries()
    {
        QStringList texts;
        for (int i = 0; i < combo()->count(); ++i)
            texts << combo()->itemText(i);
        return texts;
    }

    std::tm fixed_{};
    COption options_;
    // Declared after fixed_ and options_ because it takes options_ and a clock that reads fixed_;
    // the zero-filled fixed_ is why every expected line starts 1900-01-00 00:00:00.
    CLogManager logs_{options_, [this] { return fixed_; }};
    SiteInfo work_ = connected(u"Work", u"X:", 42001);
    SiteInfo home_ = connected(u"Home", u"Z:", 42002);
    SiteInfo more_ = connected(u"More", u"M:", 42003);
    // Holds pointers to work_, home_ and more_, so a change to one of those members is seen
    // through the map.
    ConnectedSiteMap map_;
    std::unique_ptr<CStatusDlg> dlg_;
    std::vector<int> disconnects_;
    std::vector<std::u16string> explored_;
};

TEST_F(StatusWindow, WithoutSitesTheButtonsDoNothing)
{
    EXPECT_EQ(dlg_->windowTitle(), lang::text(274));
    EXPECT_EQ(site_label(), lang::text(163));
    EXPECT_EQ(dlg_->control<QAbstractButton>(1128)->text(), lang::text(277));
    // With no site selected, open, disconnect and clear must neither call a handler nor close the
    // window.
    for (int id : {1065, 1128, 1067})
        click(dlg_->control<QAbstractButton>(id));
    EXPECT_TRUE(disconnects_.empty());
    EXPECT_TRUE(explored_.empty());
    EXPECT_TRUE(dlg_->isVisible());
    EXPECT_EQ(dlg_->GetSiteAt(0), nullptr);
}

TEST_F(StatusWindow, ConnectedSitesAreListedByDriveWithTheirLogLines)
{
    connect_site(work_);
    EXPECT_EQ(entries(), QStringList{"X:"});
    EXPECT_EQ(site_label(), "Work");
    EXPECT_EQ(list(), QStringList{"1900-01-00 00:00:00 : Connected to dav.example"});
    connect_site(home_);
    EXPECT_EQ(entries(), (QStringList{"X:", "Z:"}));
    // Adding a site selects it, so the second entry (Home) becomes current and its two lines fill
    // the list.
    EXPECT_EQ(combo()->currentIndex(), 1);
    EXPECT_EQ(site_label(), "Home");
    EXPECT_EQ(list().size(), 2);
    // GetSiteAt indexes the combo entries; index 2 is past the last one and gives null.
    EXPECT_EQ(dlg_->GetSiteAt(1), &home_);
    EXPECT_EQ(dlg_->GetSiteAt(2), nullptr);

    // The list is the copy taken when the site was shown.
    logs_.AddLine(home_.Name, u"third line", {});
    EXPECT_EQ(list().size(), 2);
    dlg_->SelectSite(u"Home");
    EXPECT_EQ(list().size(), 3);
}

TEST_F(StatusWindow, SitesAreFoundByTheirDriveLetter)
{
    connect_site(work_);
    connect_site(home_);
    connect_site(more_);
    struct Case {
        std::u16string_view name;
        int entry;
    };
    // The cases run out of adding order, so the index found comes from the drive and not from the
    // last selection.
    const Case cases[] = {{u"Home", 1}, {u"More", 2}, {u"Work", 0}};
    for (const Case& c : cases) {
        dlg_->SelectSite(c.name);
        EXPECT_EQ(combo()->currentIndex(), c.entry);
        EXPECT_EQ(site_label(), QString::fromUtf16(c.name.data(), c.name.size()));
    }
    // Drive letters compare without case.
    home_.Drive = u"z:";
    dlg_->SelectSite(u"Home");
    EXPECT_EQ(combo()->currentIndex(), 1);
}

TEST_F(StatusWindow, NamesNotConnectedLeaveTheWindowAsItIs)
{
    connect_site(work_);
    connect_site(home_);
    const QStringList before = entries();
    const QStringList lines = list();
    dlg_->AddSite(u"Nope");
    dlg_->RemoveSite(u"Nope");
    dlg_->SelectSite(u"Nope");
    dlg_->SelectSite(u"work"); // names keep their case
    EXPECT_EQ(entries(), before);
    // Still Home: none of the calls above changed the selection.
    EXPECT_EQ(combo()->currentIndex(), 1);
    EXPECT_EQ(list(), lines);
    EXPECT_EQ(site_label(), "Home");
}

TEST_F(StatusWindow, RemovingASiteShowsTheFirstEntry)
{
    connect_site(work_);
    connect_site(home_);
    dlg_->RemoveSite(u"Home");
    // Erased after RemoveSite, as the owner would do once the site is really gone.
    map_.erase(u"Home");
    EXPECT_EQ(entries(), QStringList{"X:"});
    EXPECT_EQ(site_label(), "Work");
    EXPECT_EQ(list().size(), 1);
    dlg_->RemoveSite(u"Work");
    map_.erase(u"Work");
    EXPECT_TRUE(entries().isEmpty());
    // With the last entry gone the label falls back to the same text shown when no site was ever
    // added.
    EXPECT_EQ(site_label(), lang::text(163));
    EXPECT_TRUE(list().isEmpty());
}

TEST_F(StatusWindow, DisconnectAsksTheOwnerAndTheEntryGoesWhenTheSiteIsGone)
{
    connect_site(work_);
    connect_site(home_);
    // Home was added last and so is selected; the click must ask for its id 42002 and nothing
    // more.
    click(dlg_->control<QAbstractButton>(1128));
    EXPECT_EQ(disconnects_, std::vector<int>{42002});
    // Still connected until the owner says otherwise (a failed disconnect keeps it so).
    EXPECT_EQ(entries(), (QStringList{"X:", "Z:"}));
    dlg_->RemoveSite(u"Home");
    map_.erase(u"Home");
    EXPECT_EQ(entries(), QStringList{"X:"});
    dlg_->RemoveSite(u"Home"); // a second report finds nothing
    EXPECT_EQ(entries(), QStringList{"X:"});
}

TEST_F(StatusWindow, ClearLogEmptiesTheSitesLinesAndOpenShowsItsDrive)
{
    connect_site(work_);
    connect_site(home_);
    // Clears only the selected site's lines in the log manager, so Work keeps its one line; open
    // then passes Home to the explore handler.
    click(dlg_->control<QAbstractButton>(1067));
    EXPECT_TRUE(list().isEmpty());
    EXPECT_EQ(logs_.GetLineCount(u"Home"), 0);
    EXPECT_EQ(logs_.GetLineCount(u"Work"), 1);
    click(dlg_->control<QAbstractButton>(1065));
    EXPECT_EQ(explored_, std::vector<std::u16string>{u"Home"});
}

TEST_F(StatusWindow, ChoosingAnEntryShowsItsSite)
{
    connect_site(work_);
    connect_site(home_);
    QComboBox* box = combo();
    box->setFocus();
    // Up in the closed combo moves from entry 1 to 0, and the change of entry must reload the
    // label and the list for Work.
    QTest::keyClick(box, Qt::Key_Up); // a keyboard choice in the closed list
    EXPECT_EQ(box->currentIndex(), 0);
    EXPECT_EQ(site_label(), "Work");
    EXPECT_EQ(list(), QStringList{"1900-01-00 00:00:00 : Connected to dav.example"});
}

TEST_F(StatusWindow, HideAndMinimise)
{
    click(dlg_->control<QAbstractButton>(1102));
    EXPECT_TRUE(dlg_->isMinimized());
    // Both hide the window; showNormal before each click undoes the minimise or the previous hide.
    for (int id : {1129, 1112}) {
        dlg_->showNormal();
        click(dlg_->control<QAbstractButton>(id));
        EXPECT_FALSE(dlg_->isVisible()) << id;
    }
    dlg_->show();
    QTest::keyClick(dlg_.get(), Qt::Key_Escape);
    EXPECT_FALSE(dlg_->isVisible());
}

TEST_F(StatusWindow, TextsFollowTheLanguage)
{
    ASSERT_TRUE(lang::load_language(lang::korean));
    dlg_->SetTexts();
    EXPECT_EQ(dlg_->windowTitle(), lang::text(274));
    EXPECT_EQ(dlg_->control<QAbstractButton>(1067)->text(), lang::text(276));
    EXPECT_EQ(dlg_->control<QLabel>(1138)->text(), lang::text(169));
    EXPECT_EQ(dlg_->control<QLabel>(1135)->text(), lang::text(274)) << "the caption drawn on the window";
    // Proves the texts above were really reloaded and are not the English ones matching by chance.
    EXPECT_NE(lang::text(274), "Status");
}

} // namespace
