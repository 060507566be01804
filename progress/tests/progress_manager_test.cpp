// The progress manager against a view that records what it is told: rows by handle, percentages,
// automatic showing, the close timer and the failure path.

#include "progress/progress_manager.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Stands in for the Qt view and records each call in public fields the tests read back; a row
// exists only while a window does, as CreateWindow and DestroyWindow both empty the list.
struct FakeView : IProgressView {
    bool window = false;
    bool visible = false;
    int windows_made = 0;
    bool make_fails = false;
    std::vector<std::pair<void*, std::u16string>> rows;  // in list order
    std::map<void*, int> percent;
    std::map<void*, std::u16string> label;
    std::map<void*, std::u16string> note;
    std::vector<std::string> timer;  // "start 1000" / "kill"
    std::vector<std::u16string> failures;

    void* CreateWindow() override
    {
        // make_fails lets a test see what the manager does when no window can be made.
        if (make_fails) return nullptr;
        window = true;
        visible = false;
        rows.clear();
        ++windows_made;
        // Any non-null pointer serves as the window handle; the view itself is used.
        return this;
    }
    void DestroyWindow() override
    {
        window = visible = false;
        rows.clear();
    }
    bool HasWindow() const override { return window; }
    bool IsWindowVisible() const override { return visible; }
    // Showing without a window leaves the view hidden.
    void ShowWindow() override { visible = window; }
    void InsertRow(void* op, std::u16string_view name) override
    {
        // Rows are taken only while a window exists, and each insert resets the operation's
        // percent to 0.
        if (window) rows.emplace_back(op, std::u16string(name)), percent[op] = 0;
    }
    void SetRowPercent(void* op, int p) override
    {
        // Updates for an operation with no row are dropped, as the Qt view does, so a recorded
        // value shows that the row existed when the manager addressed it.
        for (auto& r : rows)
            if (r.first == op) percent[op] = p;
    }
    void SetRowLabel(void* op, std::u16string_view l) override
    {
        for (auto& r : rows)
            if (r.first == op) label[op] = l;
    }
    void SetRowNote(void* op, std::u16string_view n) override
    {
        for (auto& r : rows)
            if (r.first == op) note[op] = n;
    }
    void DeleteRow(void* op) override
    {
        // Only the first row with this handle goes, so a duplicate row would show up as a
        // leftover.
        for (auto it = rows.begin(); it != rows.end(); ++it)
            if (it->first == op) {
                rows.erase(it);
                return;
            }
    }
    // Timer calls are logged as text in order, so a test compares the whole sequence.
    void StartCloseTimer(int ms) override { timer.push_back("start " + std::to_string(ms)); }
    void KillCloseTimer() override { timer.push_back("kill"); }
    bool ShowFailure(std::u16string_view text) override
    {
        failures.emplace_back(text);
        // Always reports the pop-up as shown.
        return true;
    }
    void DestroyNotifier() override {}
};

// The host's callbacks as static functions over static state that SetUp clears before each test:
// cancelled handles, visibility reports, the answer Attach gives and the log text.
struct Host {
    static inline std::vector<void*> cancelled;
    static inline std::vector<bool> reports;
    static inline bool attach = true;
    static inline std::string log;
    static bool Cancel(void* op)
    {
        cancelled.push_back(op);
        // Returns false for every cancel; the tests below show rows stay until their operation
        // ends either way.
        return false;
    }
    static void Reports(bool on) { reports.push_back(on); }
    static bool Attach() { return attach; }
    static void Log(const char* format, ...)
    {
        // Each call is formatted into 256 bytes and appended, so vsnprintf cuts longer lines.
        char line[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        log += line;
    }
};

// Distinct fake handles that are only compared, never dereferenced: op(2) is 0x1002.
void* op(int n) { return reinterpret_cast<void*>(std::uintptr_t(0x1000 + n)); }

class ProgressManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        Host::cancelled.clear();
        Host::reports.clear();
        Host::attach = true;
        Host::log.clear();
    }

    // The factory lambda hands the manager ownership of a FakeView and keeps a raw pointer in view
    // for the assertions.
    CProgressManager manager { GuiCallbacks { Host::Cancel, Host::Reports, Host::Attach, Host::Log },
                               [this](CProgressManager&) {
                                   auto v = std::make_unique<FakeView>();
                                   view = v.get();
                                   return v;
                               } };
    FakeView* view = nullptr;

    // A window made and shown, as the host does before transfers are reported.
    void OpenWindow()
    {
        // An ASSERT inside a void helper ends only the helper; the calling test goes on.
        ASSERT_NE(manager.CreateWindow(), nullptr);
        manager.ShowWindow();
    }
};

TEST_F(ProgressManager, NothingIsRecordedBeforeTheFirstWindow)
{
    // With no window ever made, the operation is not kept, so the later window lists nothing.
    manager.BeginOperation(op(1), qmgui::item_upload, u"X:\\a", 10);
    EXPECT_EQ(manager.OperationCount(), 0u);
    OpenWindow();
    EXPECT_TRUE(view->rows.empty());
}

TEST_F(ProgressManager, OnlyUploadsGetRowsAndEveryKindIsKnownUntilItEnds)
{
    OpenWindow();
    manager.BeginOperation(op(1), qmgui::item_read, u"X:\\r", 10);
    manager.BeginOperation(op(2), qmgui::item_upload, u"X:\\u", 10);
    manager.BeginOperation(op(3), qmgui::item_delete, u"X:\\d", 0);
    manager.BeginOperation(op(4), qmgui::item_other, u"X:\\o", 0);
    ASSERT_EQ(view->rows.size(), 1u);
    EXPECT_EQ(view->rows[0], std::make_pair(op(2), std::u16string(u"X:\\u")));
    EXPECT_EQ(view->percent[op(2)], 0);
    // All four kinds are counted and can be found, although only the upload got a row.
    EXPECT_EQ(manager.OperationCount(), 4u);
    ASSERT_NE(manager.Find(op(1)), nullptr);
    EXPECT_EQ(manager.Find(op(1))->total, 10u);
    for (int n : { 1, 2, 3, 4 })
        manager.EndOperation(op(n));
    EXPECT_EQ(manager.OperationCount(), 0u);
    EXPECT_TRUE(view->rows.empty());
}

TEST_F(ProgressManager, PercentIsRoundedAndClamped)
{
    struct Case {
        std::uint64_t done, total;
        int percent;
    };
    // 2/3 gives 67, so Percent rounds rather than truncates; 1/200 is exactly 0.5 and rounds up to
    // 1, while 1/201 falls below and gives 0. A zero total gives 0, and done past total clamps to
    // 100, even at the largest 64-bit value.
    const Case cases[] = {
        { 0, 0, 0 }, { 5, 0, 0 }, { 1, 3, 33 }, { 2, 3, 67 }, { 1, 200, 1 }, { 1, 201, 0 },
        { 10, 10, 100 }, { 11, 10, 100 }, { 0xFFFFFFFFFFFFFFFFull, 1, 100 },
        { 0x180000000ull, 0x300000000ull, 50 },  // both halves count
    };
    OpenWindow();
    for (const auto& c : cases) {
        EXPECT_EQ(CProgressManager::Percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
        // Each case reuses op(1) after ending it, so the handle's earlier state must not leak into
        // the next case.
        manager.BeginOperation(op(1), qmgui::item_upload, u"X:\\f", c.total);
        manager.UpdateOperation(op(1), c.done);
        EXPECT_EQ(view->percent[op(1)], c.percent) << c.done << "/" << c.total;
        EXPECT_EQ(manager.Find(op(1))->done, c.done);
        manager.EndOperation(op(1));
    }
}

// A row shows the bytes that reached the server out of the file's size: never less than before,
// with the size growing while the file is written, and the state said in words.
TEST_F(ProgressManager, RowsShowBytesThatNeverGoBackAndTheUploadsState)
{
    OpenWindow();
    manager.SetStateWords(u"Waiting", u"Retry 100%");
    // The sending state's text in these labels is the literal %d%%, and the other states use the
    // words set just above; sizes in different units each carry their own unit.
    EXPECT_EQ(manager.Label(512 << 10, 2 << 20, qmgui::state_sending), u"%d%%  512 KB / 2.00 MB") << "units apart";
    EXPECT_EQ(manager.Label(0, 0, qmgui::state_waiting), u"Waiting") << "no size to show yet";
    manager.BeginOperation(op(1), qmgui::item_upload, u"/mnt/W/big.bin", 0);
    struct Step {
        std::uint64_t done, total;
        std::uint32_t state;
        int percent;
        std::u16string label;
    };
    // In one unit only the total carries it: 6 MB of 12 MB reads 6.00 / 12.0 MB, three significant
    // digits each.
    const Step steps[] = {
        { 0, 0, qmgui::state_sending, 0, u"%d%%" },
        { 6 << 20, 12 << 20, qmgui::state_sending, 50, u"%d%%  6.00 / 12.0 MB" },
        { 12 << 20, 12 << 20, qmgui::state_waiting, 100, u"Waiting  12.0 / 12.0 MB" },
        // The file grew faster than its upload: the bar holds, the bytes tell.
        { 12 << 20, 48 << 20, qmgui::state_sending, 100, u"%d%%  12.0 / 48.0 MB" },
        // A resend from the first byte, and an older figure arriving late: the figure stays.
        { 1 << 20, 48 << 20, qmgui::state_retrying, 100, u"Retry 100%%  12.0 / 48.0 MB" },
        { 3 << 20, 0, qmgui::state_sending, 100, u"%d%%  12.0 / 48.0 MB" },
        { 48 << 20, 48 << 20, qmgui::state_sending, 100, u"%d%%  48.0 / 48.0 MB" },
    };
    int last = 0;
    for (const auto& s : steps) {
        manager.UpdateOperation(op(1), s.done, s.total, s.state);
        EXPECT_EQ(view->percent[op(1)], s.percent) << s.done;
        EXPECT_EQ(view->label[op(1)], s.label) << s.done;
        // done must never decrease across the steps; last holds the previous figure.
        EXPECT_GE(manager.Find(op(1))->done, std::uint64_t(last));
        last = int(manager.Find(op(1))->done);
    }
}

// A stream cut short and the whole file sent after it are two transfers to the service; to the
// user it is one file going up, so the second row goes on from where the first stopped.
TEST_F(ProgressManager, TheFileSentAgainAfterACutUploadGoesOnFromItsFigure)
{
    OpenWindow();
    manager.BeginOperation(op(1), qmgui::item_upload, u"/mnt/W/half.bin", 1000);
    // Ends at 450 of 1000, short of the total, so the figure is kept for the same path.
    manager.UpdateOperation(op(1), 450, 1000, qmgui::state_sending);
    manager.EndOperation(op(1));
    manager.BeginOperation(op(2), qmgui::item_upload, u"/mnt/W/other.bin", 1000);
    EXPECT_EQ(view->percent[op(2)], 0) << "another file starts from nothing";
    manager.BeginOperation(op(3), qmgui::item_upload, u"/mnt/W/half.bin", 1000);
    // The same path starts from the kept 450 of 1000, which is 45%, in the retrying state.
    EXPECT_EQ(view->percent[op(3)], 45);
    EXPECT_EQ(manager.Find(op(3))->state, qmgui::state_retrying);
    const std::pair<std::uint64_t, int> updates[] = { { 0, 45 }, { 190, 45 }, { 540, 54 }, { 890, 89 } };
    for (auto [done, percent] : updates) {
        manager.UpdateOperation(op(3), done, 1000, qmgui::state_sending);
        EXPECT_EQ(view->percent[op(3)], percent) << done;
        // Updates below the kept 450 leave the bar at 45 and stay retrying; 540 passes it, giving
        // 54% and the sending state.
        EXPECT_EQ(manager.Find(op(3))->state, done < 450 ? qmgui::state_retrying : qmgui::state_sending) << done;
    }
    // A finished upload leaves nothing behind: the next one of the file starts from nothing.
    manager.UpdateOperation(op(3), 1000, 1000, qmgui::state_sending);
    manager.EndOperation(op(3));
    manager.BeginOperation(op(4), qmgui::item_upload, u"/mnt/W/half.bin", 1000);
    // A completed upload keeps no figure, so the same path starts again at 0 and sending.
    EXPECT_EQ(view->percent[op(4)], 0);
    EXPECT_EQ(manager.Find(op(4))->state, qmgui::state_sending);
}

TEST(ProgressTexts, TheFileColumnShowsTheNameFirstAndSizesReadAsPeopleReadThem)
{
    // The name comes first, then an em dash and the folder; a file at the root keeps / as its
    // folder, and text without a slash is the name alone.
    EXPECT_EQ(CProgressManager::RowText(u"/home/u/.quillmap/drives/W/dir/report.pdf"),
              u"report.pdf  \u2014  /home/u/.quillmap/drives/W/dir");
    EXPECT_EQ(CProgressManager::RowText(u"/top.txt"), u"top.txt  \u2014  /");
    EXPECT_EQ(CProgressManager::RowText(u"plain"), u"plain");
    // Below 1024 bytes, sizes stay whole bytes. Above that, the smallest unit whose value is under
    // 1000 is used with three significant digits, so 1000 KB, which is 1,024,000 bytes, reads 0.98
    // MB.
    const std::pair<std::uint64_t, std::u16string> sizes[] = {
        { 0, u"0 B" }, { 1023, u"1023 B" }, { 1536, u"1.50 KB" }, { 200ull << 20, u"200 MB" },
        { 999ull << 10, u"999 KB" }, { 1000ull << 10, u"0.98 MB" }, { 3ull << 30, u"3.00 GB" },
    };
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(CProgressManager::Bytes(bytes), text) << bytes;
}

TEST_F(ProgressManager, RowsFollowTheirOwnOperationWhenNamesRepeat)
{
    OpenWindow();
    manager.BeginOperation(op(1), qmgui::item_upload, u"X:\\same", 100);
    manager.BeginOperation(op(2), qmgui::item_upload, u"X:\\same", 100);
    // Both rows share a name but only op(2)'s row moves, so rows are found by handle, not by text.
    manager.UpdateOperation(op(2), 40);
    EXPECT_EQ(view->percent[op(1)], 0);
    EXPECT_EQ(view->percent[op(2)], 40);
    manager.EndOperation(op(2));
    ASSERT_EQ(view->rows.size(), 1u);
    EXPECT_EQ(view->rows[0].first, op(1)) << "the ended operation's own row went";

    // A row cancelled by the user stays until its operation ends, which takes no other row.
    manager.BeginOperation(op(3), qmgui::item_upload, u"X:\\same", 100);
    // The host answers false, yet op(1)'s row and op(3)'s row both stay.
    manager.CancelFromRow(op(1));
    EXPECT_EQ(Host::cancelled, std::vector<void*> { op(1) });
    EXPECT_EQ(view->rows.size(), 2u);
    manager.EndOperation(op(1));
    ASSERT_EQ(view->rows.size(), 1u);
    EXPECT_EQ(view->rows[0].first, op(3));
}

// Cancelled, a row says so until its transfer has ended, and what the host answers shows in it.
TEST_F(ProgressManager, ACancelledRowStaysMarkedUntilItsTransferEnds)
{
    const CancelTexts texts;
    struct Case {
        std::uint32_t outcome;
        std::u16string label;  // empty: the row's figures again
        std::u16string note;
        bool may_cancel_again;
    };
    // For each outcome: stopping keeps the cancelling text, running to the end says it cannot
    // stop, and a refusal brings the figures back and allows another cancel.
    const Case cases[] = {
        { qmgui::cancel_stopping, texts.cancelling, texts.cancelling, false },
        { qmgui::cancel_runs_to_end, texts.cannot_stop, texts.cannot_stop_note, false },
        { qmgui::cancel_refused, u"", texts.hint, true },
    };
    OpenWindow();
    int n = 0;
    for (const Case& c : cases) {
        Host::cancelled.clear();
        void* upload = op(++n);
        manager.BeginOperation(upload, qmgui::item_upload, u"/d/file.bin", 1000);
        EXPECT_EQ(view->note[upload], texts.hint) << "a new row tells how to cancel it";
        manager.UpdateOperation(upload, 400, 1000, qmgui::state_sending);
        const std::u16string figures = view->label[upload];
        EXPECT_TRUE(manager.CanCancel(upload));

        manager.CancelFromRow(upload);
        // The second cancel is ignored while the first is pending.
        manager.CancelFromRow(upload);
        EXPECT_EQ(Host::cancelled, std::vector<void*> { upload }) << "asked once";
        EXPECT_EQ(view->label[upload], texts.cancelling);
        EXPECT_FALSE(manager.CanCancel(upload));
        manager.UpdateOperation(upload, 600, 1000, qmgui::state_sending);
        EXPECT_EQ(view->percent[upload], 60) << "the bar goes on while the transfer stops";
        EXPECT_EQ(view->label[upload], texts.cancelling);

        manager.OnCancelAnswer(upload, c.outcome);
        // 600 and 1000 are under 1024, so the refused case's figures read in bytes.
        EXPECT_EQ(view->label[upload], c.label.empty() ? u"%d%%  600 / 1000 B" : c.label) << c.outcome;
        EXPECT_EQ(view->note[upload], c.note);
        EXPECT_EQ(manager.CanCancel(upload), c.may_cancel_again);
        // Every outcome leaves the label different from the figures taken at 400.
        EXPECT_NE(figures, view->label[upload]);
        ASSERT_EQ(view->rows.size(), 1u) << "the row stays until its transfer ends";
        manager.EndOperation(upload);
        EXPECT_TRUE(view->rows.empty());
    }

    // Only a running upload is cancelled; an answer for an operation that ended changes nothing.
    Host::cancelled.clear();
    manager.BeginOperation(op(10), qmgui::item_read, u"/d/read", 10);
    // Neither a read nor a handle the manager never saw reaches the host's cancel.
    manager.CancelFromRow(op(10));
    manager.CancelFromRow(op(11));
    EXPECT_TRUE(Host::cancelled.empty());
    // op(1) ended in the first case above, so this answer finds nothing.
    manager.OnCancelAnswer(op(1), qmgui::cancel_stopping);
    EXPECT_TRUE(view->rows.empty());
}

// A cancelled upload's figure is not carried to the same file sent again: that upload starts afresh.
TEST_F(ProgressManager, AFileSentAgainAfterItsUploadWasCancelledStartsAfresh)
{
    OpenWindow();
    manager.BeginOperation(op(1), qmgui::item_upload, u"/d/again.bin", 100);
    manager.UpdateOperation(op(1), 50, 100, qmgui::state_sending);
    // Cancelled at 50 of 100 and then ended: unlike the cut upload above, no figure is kept.
    manager.CancelFromRow(op(1));
    manager.EndOperation(op(1));
    manager.BeginOperation(op(2), qmgui::item_upload, u"/d/again.bin", 100);
    ASSERT_NE(manager.Find(op(2)), nullptr);
    EXPECT_EQ(manager.Find(op(2))->done, 0u);
    EXPECT_EQ(manager.Find(op(2))->state, qmgui::state_sending);
}

TEST_F(ProgressManager, ANewWindowListsTheRunningUploadsInTheirOrder)
{
    OpenWindow();
    manager.BeginOperation(op(3), qmgui::item_upload, u"X:\\c", 1);
    manager.BeginOperation(op(1), qmgui::item_read, u"X:\\r", 1);
    manager.BeginOperation(op(2), qmgui::item_upload, u"X:\\b", 1);
    manager.BeginOperation(op(9), qmgui::item_upload, u"X:\\a", 1);
    // This leaves op(3) and op(9) as running uploads, begun in that order, while op(1) is a read
    // with no row.
    manager.EndOperation(op(2));
    // A second CreateWindow builds a fresh window and fills it with the running uploads in the
    // order they began.
    ASSERT_NE(manager.CreateWindow(), nullptr);
    EXPECT_EQ(view->windows_made, 2);
    ASSERT_EQ(view->rows.size(), 2u);
    EXPECT_EQ(view->rows[0].second, u"X:\\c");
    EXPECT_EQ(view->rows[1].second, u"X:\\a");

    view->make_fails = true;
    EXPECT_EQ(manager.CreateWindow(), nullptr);
    // After the failed make there is still no window: the manager took the old one down before
    // asking for a new one.
    EXPECT_FALSE(view->window);
}

TEST_F(ProgressManager, AHiddenWindowShowsItselfOnlyWhenAskedAndOncePerOperation)
{
    ASSERT_NE(manager.CreateWindow(), nullptr);  // made, never shown
    manager.BeginOperation(op(1), qmgui::item_upload, u"X:\\a", 100);

    manager.UpdateOperation(op(1), 10);
    EXPECT_FALSE(view->visible);
    EXPECT_EQ(manager.Find(op(1))->done, 0u) << "a hidden window without automatic showing stores nothing";

    manager.SetShowAutomatically(true);
    // With automatic showing on, the next update shows the window and lands in its row.
    manager.UpdateOperation(op(1), 20);
    EXPECT_TRUE(view->visible);
    EXPECT_EQ(view->percent[op(1)], 20);

    // Hidden by the user: the same operation does not bring it back, a new one does.
    view->visible = false;
    // op(1) already showed the window once, so its update leaves it hidden.
    manager.UpdateOperation(op(1), 30);
    EXPECT_FALSE(view->visible);
    manager.BeginOperation(op(2), qmgui::item_upload, u"X:\\b", 100);
    manager.UpdateOperation(op(2), 50);
    EXPECT_TRUE(view->visible);

    // Without a window at all, showing makes one with the running uploads.
    view->DestroyWindow();
    // The window was taken down straight on the view, without the manager; this update has the
    // manager make one listing op(1), op(2) and op(3).
    manager.BeginOperation(op(3), qmgui::item_upload, u"X:\\c", 100);
    manager.UpdateOperation(op(3), 100);
    EXPECT_TRUE(view->visible);
    EXPECT_EQ(view->rows.size(), 3u);
    EXPECT_EQ(view->percent[op(3)], 100);
}

TEST_F(ProgressManager, TheCloseTimerRunsFromTheLastEndUntilAnotherUploadMoves)
{
    OpenWindow();
    manager.BeginOperation(op(1), qmgui::item_upload, u"X:\\a", 100);
    manager.EndOperation(op(1));
    EXPECT_TRUE(view->timer.empty()) << "the flag is off";

    manager.SetCloseWhenFinished(true);
    manager.BeginOperation(op(1), qmgui::item_upload, u"X:\\a", 100);
    manager.BeginOperation(op(5), qmgui::item_read, u"X:\\r", 100);
    manager.UpdateOperation(op(1), 50);
    manager.UpdateOperation(op(5), 50);
    manager.EndOperation(op(1));
    manager.EndOperation(op(5));
    // The two kills come before the start; the read's update and end add nothing, and the upload's
    // end starts 1000 ms even though the read was still running.
    EXPECT_EQ(view->timer, (std::vector<std::string> { "kill", "kill", "start 1000" }))
        << "only uploads touch the timer";
}

TEST_F(ProgressManager, ANetworkFailureIsLoggedShownWhenPossibleAndNeverRetried)
{
    OpenWindow();
    // false means the failure is not retried. The log line gets the OnNetworkFail: prefix and a
    // CRLF, and the view receives the text converted from UTF-8 to UTF-16.
    EXPECT_FALSE(manager.OnNetworkFail(op(1), "connection refused \xEC\xA0\x84"));
    EXPECT_EQ(Host::log, "OnNetworkFail: connection refused \xEC\xA0\x84\r\n");
    ASSERT_EQ(view->failures.size(), 1u);
    EXPECT_EQ(view->failures[0], u"connection refused \uC804");

    Host::attach = false;
    Host::log.clear();
    // With Attach answering false, the failure is still logged, but no pop-up is asked for.
    EXPECT_FALSE(manager.OnNetworkFail(op(1), "again"));
    EXPECT_EQ(Host::log, "OnNetworkFail: again\r\n");
    EXPECT_EQ(view->failures.size(), 1u) << "nothing shown off the user's display";
    EXPECT_FALSE(manager.OnNetworkCancelled(op(1)));
}

TEST_F(ProgressManager, VisibilityTurnsReportsOnAndOff)
{
    // Each visibility change is passed straight to the host's report switch, in order.
    manager.OnWindowVisible(true);
    manager.OnWindowVisible(false);
    EXPECT_EQ(Host::reports, (std::vector<bool> { true, false }));
}

} // namespace
