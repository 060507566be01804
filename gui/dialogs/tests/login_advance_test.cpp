/*
 * Drives the login and advanced-options dialogs over a SiteInfo built here and checks what they
 * show, return and write. CLoginDlg's values are read through its getters after OK. CAdvanceDlg
 * writes into the record it was given, so those tests compare the record with a copy taken before.
 * Buttons are pressed with the shared click and message boxes are read with messages_of.
 */
#include "gui/dialogs/advance_dialog.hpp"
#include "gui/dialogs/login_dialog.hpp"
#include "gui/dialogs/tests/dialog_test_support.hpp"
#include "gui/sites/site_info.hpp"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

namespace {

using LoginDialog = DialogTest;
using AdvanceDialog = DialogTest;

QString qs(const std::u16string& s) { return QString::fromStdU16String(s); }

// Only the login fields vary; Name is fixed, so the name label has one expected text.
SiteInfo site(std::u16string addr, std::u16string id, std::u16string pwd)
{
    SiteInfo s;
    s.IsFolder = 0;
    s.Name = u"Work files";
    s.Addr = std::move(addr);
    s.ID = std::move(id);
    s.PWD = std::move(pwd);
    return s;
}

TEST_F(LoginDialog, OpensWithWhatTheRecordHolds)
{
    // An empty user, an empty password and an all-empty record must each come back unchanged
    // through OK.
    const SiteInfo cases[] = {
        site(u"dav.example.org", u"", u""),
        site(u"ftp.example.org", u"alice", u""),
        site(u"ftp.example.org", u"", u"s3cret"),
        site(u"", u"", u""),
    };
    for (const SiteInfo& s : cases) {
        CLoginDlg dlg;
        dlg.SetSite(&s);
        dlg.open();
        EXPECT_EQ(dlg.windowTitle(), lang::text(236));
        EXPECT_EQ(dlg.control<QLineEdit>(1004)->text(), qs(s.Addr));
        EXPECT_EQ(dlg.control<QLineEdit>(1002)->text(), qs(s.ID));
        EXPECT_EQ(dlg.control<QLineEdit>(1003)->text(), qs(s.PWD));
        EXPECT_EQ(dlg.control<QLabel>(1018)->text(), "Work files");
        EXPECT_EQ(dlg.control<QLabel>(1017)->text(), lang::text(241));
        EXPECT_EQ(dlg.control<QAbstractButton>(1007)->text(), lang::text(237));
        // 1074 is the anonymous box; it opens unchecked, so GetAnonymous gives 0.
        EXPECT_FALSE(dlg.control<QAbstractButton>(1074)->isChecked());

        click(dlg.control<QAbstractButton>(1007));
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(dlg.GetAddress(), s.Addr);
        EXPECT_EQ(dlg.GetUserName(), s.ID);
        EXPECT_EQ(dlg.GetPassword(), s.PWD);
        EXPECT_EQ(dlg.GetAnonymous(), 0);
    }
}

TEST_F(LoginDialog, AnonymousFillsAndClearsTheLogin)
{
    const SiteInfo s = site(u"ftp.example.org", u"alice", u"");
    CLoginDlg dlg;
    dlg.SetSite(&s);
    dlg.open();
    auto* anonymous = dlg.control<QAbstractButton>(1074);
    // Checking the box fills in the user and password. Unchecking empties them rather than
    // restoring alice and leaves the address alone.
    click(anonymous);
    EXPECT_EQ(dlg.control<QLineEdit>(1002)->text(), "anonymous");
    EXPECT_EQ(dlg.control<QLineEdit>(1003)->text(), qs(std::u16string(CLoginDlg::anonymous_password)));
    click(anonymous);
    EXPECT_EQ(dlg.control<QLineEdit>(1002)->text(), "");
    EXPECT_EQ(dlg.control<QLineEdit>(1003)->text(), "");
    EXPECT_EQ(dlg.control<QLineEdit>(1004)->text(), "ftp.example.org");

    click(anonymous);
    // The typed text goes after the existing address, and OK returns it whole together with the
    // anonymous login.
    QTest::keyClicks(dlg.control<QLineEdit>(1004), ".net");
    click(dlg.control<QAbstractButton>(1007));
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.GetAnonymous(), 1);
    EXPECT_EQ(dlg.GetUserName(), u"anonymous");
    EXPECT_EQ(dlg.GetPassword(), CLoginDlg::anonymous_password);
    EXPECT_EQ(dlg.GetAddress(), u"ftp.example.org.net");
}

TEST_F(LoginDialog, TypedTextStopsAtWhatTheRecordHolds)
{
    const SiteInfo s = site(u"", u"", u"");
    CLoginDlg dlg;
    dlg.SetSite(&s);
    dlg.open();
    // Each text is longer than its limit; OK returns it cut to the record's size.
    dlg.control<QLineEdit>(1004)->setText(QString(400, u'a'));
    dlg.control<QLineEdit>(1002)->setText(QString(1500, u'u'));
    dlg.control<QLineEdit>(1003)->setText(QString(1500, u'p'));
    click(dlg.control<QAbstractButton>(1007));
    EXPECT_EQ(dlg.GetAddress().size(), SiteInfo::name_limit);
    EXPECT_EQ(dlg.GetUserName().size(), SiteInfo::login_limit);
    EXPECT_EQ(dlg.GetPassword().size(), SiteInfo::login_limit);
}

TEST_F(LoginDialog, CancelAndCloseEndWithoutOkAndTheOtherTitleButtonDoesNothing)
{
    const SiteInfo s = site(u"h", u"", u"");
    for (int button : {1008, 1112}) {
        CLoginDlg dlg;
        dlg.SetSite(&s);
        dlg.open();
        // 1102, the other title button, must leave the dialog open before each closing button is
        // tried.
        click(dlg.control<QAbstractButton>(1102));
        EXPECT_TRUE(dlg.isVisible()) << button;
        click(dlg.control<QAbstractButton>(button));
        EXPECT_FALSE(dlg.isVisible()) << button;
        EXPECT_EQ(dlg.result(), QDialog::Rejected) << button;
    }
}

// Builds a record with the five values the advanced dialog edits.
SiteInfo advanced(int passive, int remain, int time, int num, int type)
{
    SiteInfo s = site(u"h", u"", u"");
    s.IsPassive = passive;
    s.IsRemainCon = remain;
    s.ConnTime = time;
    s.ConnNum = num;
    s.TransType = type;
    return s;
}

TEST_F(AdvanceDialog, ShowsTheRecordAndTheTimeOnlyWhileConnectionsAreKept)
{
    for (int remain : {0, 1}) {
        SiteInfo s = advanced(1, remain, 15, 4, 2);
        CAdvanceDlg dlg;
        dlg.SetSite(&s);
        dlg.open();
        EXPECT_EQ(dlg.windowTitle(), lang::text(245));
        // 1114 is passive, 1115 keep connections, 1046 the time, 1047 the count and 1049 the
        // transfer type index.
        EXPECT_TRUE(dlg.control<QAbstractButton>(1114)->isChecked());
        EXPECT_EQ(dlg.control<QAbstractButton>(1115)->isChecked(), remain == 1);
        EXPECT_EQ(dlg.control<QLineEdit>(1046)->text(), "15");
        EXPECT_EQ(dlg.control<QLineEdit>(1047)->text(), "4");
        EXPECT_EQ(dlg.control<QComboBox>(1049)->currentIndex(), 2);
        auto* time = dlg.control<QLineEdit>(1046);
        // The time edit follows 1115, and a second click restores its first state.
        EXPECT_EQ(time->isEnabled(), remain == 1);
        click(dlg.control<QAbstractButton>(1115));
        EXPECT_EQ(time->isEnabled(), remain == 0);
        click(dlg.control<QAbstractButton>(1115));
        EXPECT_EQ(time->isEnabled(), remain == 1);
    }
}

TEST_F(AdvanceDialog, NumbersOutOfRangeKeepTheDialogAndTheRecord)
{
    struct Case {
        const char* time;
        const char* num;
        int focused;
        const char* prompt;
    };
    // Each case has one bad field, and the focus must go to that field; an empty time fails before
    // the count is looked at.
    const Case cases[] = {
        {"0", "3", 1046, "Please enter an integer between 1 and 60."},
        {"61", "3", 1046, "Please enter an integer between 1 and 60."},
        {"10", "0", 1047, "Please enter an integer between 1 and 10."},
        {"10", "11", 1047, "Please enter an integer between 1 and 10."},
        {"", "3", 1046, "Please enter an integer."},
        {"10", "three", 1047, "Please enter an integer."},
    };
    for (const Case& c : cases) {
        const SiteInfo before = advanced(0, 1, 10, 3, 0);
        SiteInfo s = before;
        CAdvanceDlg dlg;
        dlg.SetSite(&s);
        // Uses show and activateWindow rather than open, so the focus given to the refused field
        // can be read.
        dlg.show();
        dlg.activateWindow();
        // Toggling passive is a change that a refused OK must not write.
        click(dlg.control<QAbstractButton>(1114));
        dlg.control<QLineEdit>(1046)->setText(c.time);
        dlg.control<QLineEdit>(1047)->setText(c.num);
        QStringList shown = messages_of([&] { click(dlg.control<QAbstractButton>(1013)); });
        EXPECT_EQ(shown, QStringList{c.prompt}) << c.time << " " << c.num;
        EXPECT_TRUE(dlg.isVisible()) << c.time << " " << c.num;
        EXPECT_EQ(s, before) << c.time << " " << c.num;
        EXPECT_EQ(dlg.focusWidget(), dlg.control<QLineEdit>(c.focused)) << c.time << " " << c.num;
    }
}

TEST_F(AdvanceDialog, OkWritesTheFiveValuesAndCancelNone)
{
    for (int button : {1013, 1014, 1112}) {
        const SiteInfo before = advanced(0, 0, 10, 3, 0);
        SiteInfo s = before;
        CAdvanceDlg dlg;
        dlg.SetSite(&s);
        dlg.open();
        // Passive and keep connections start at 0, so each click turns one on; the second also
        // enables the time field.
        click(dlg.control<QAbstractButton>(1114));
        click(dlg.control<QAbstractButton>(1115));
        dlg.control<QLineEdit>(1046)->setText("60");
        // The spaces around the count are trimmed, giving 1; 60 is the top of the time range.
        dlg.control<QLineEdit>(1047)->setText(" 1 ");
        dlg.control<QComboBox>(1049)->setCurrentIndex(1);
        EXPECT_TRUE(messages_of([&] { click(dlg.control<QAbstractButton>(button)); }).isEmpty());
        EXPECT_FALSE(dlg.isVisible());
        // Only 1013 writes: 1014 and the close button 1112 reject and leave the record as it was.
        if (button == 1013) {
            EXPECT_EQ(dlg.result(), QDialog::Accepted);
            EXPECT_EQ(s, advanced(1, 1, 60, 1, 1));
        } else {
            EXPECT_EQ(dlg.result(), QDialog::Rejected) << button;
            EXPECT_EQ(s, before) << button;
        }
    }
}

TEST_F(AdvanceDialog, NoSelectedTransferTypeIsStoredAsMinusOne)
{
    SiteInfo s = advanced(0, 1, 10, 3, 7); // an index the list does not have
    CAdvanceDlg dlg;
    dlg.SetSite(&s);
    dlg.open();
    // An index outside the list selects nothing, and OK stores that as -1 rather than keeping 7.
    EXPECT_EQ(dlg.control<QComboBox>(1049)->currentIndex(), -1);
    click(dlg.control<QAbstractButton>(1013));
    EXPECT_EQ(s.TransType, -1);
}

} // namespace
