// The plug-in as its host meets it: libqmgui.so loaded with dlopen, the tables traded through
// InitGUI, and the window, its rows, its timer and the failure pop-up driven through the
// operations, offscreen.

#include "desktop/app_folders.hpp"
#include "desktop/option.hpp"
#include "progress/qmgui_api.hpp"
#include "progress/xlist_ctrl.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QPushButton>
#include <QScreen>
#include <QAction>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <cstdarg>
#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <string>
#include <vector>

namespace {

// Loads the plug-in library once per suite with dlopen and resolves InitGUI, then calls InitGUI
// again before each test with fresh callbacks, so the shared ops and keys tables are refilled. The
// four callbacks only record into Calls' static members: the cancelled handles, the on/off
// reports, the attach answer and the log text; SetUp clears these before each test. Tests drive
// the window only through the ops table, find its widgets by object name among the top-level
// widgets, and read the list's cell data roles to check percent, message and tooltip.
// ChooseLanguage saves options, destroys any window and re-runs InitGUI, so a test must choose the
// language before Open. TearDown destroys any window, so each test starts without one.
struct Calls {
    static inline std::vector<void*> cancelled;
    static inline std::vector<bool> reports;
    static inline bool attach = true;
    static inline std::string log;
};

// Records each handle the plug-in asks to cancel, in call order, so a test can check that exactly
// one handle was sent; it always returns false.
bool Cancel(void* op)
{
    Calls::cancelled.push_back(op);
    return false;
}
// Appends each on/off value the plug-in reports, so tests compare whole sequences such as {true,
// false}.
void Reports(bool on) { Calls::reports.push_back(on); }
// Answers from Calls::attach, which lets a test decide whether the failure pop-up may be shown.
bool Attach() { return Calls::attach; }
// Formats printf-style into a 512-byte buffer, and vsnprintf truncates longer output; each call
// appends to Calls::log with no separator, so any line ending comes from the plug-in's own format.
void Log(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    Calls::log += line;
}

// Makes a distinct fake handle per number, 0x5000 + n (op(3) is 0x5003); the tests only pass it to
// the plug-in and compare it.
void* op(int n) { return reinterpret_cast<void*>(std::uintptr_t(0x5000 + n)); }

// Returns null when no top-level widget has the name, which tests use to see that a window was
// destroyed.
QWidget* TopLevel(const char* name)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name) return w;
    return nullptr;
}

// Lets the event loop run in 10 ms steps until done() holds, so the plug-in's timers and
// animations advance; returns false once more than ms milliseconds (3000 by default) have passed.
bool ServeUntil(const std::function<bool()>& done, int ms = 3000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QTest::qWait(10);
    }
    return true;
}

class QmguiPlugin : public ::testing::Test {
protected:
    // Runs once for the suite; the library stays loaded for every test. RTLD_NOW resolves all its
    // symbols at load, so a missing symbol fails here and not in the middle of a test.
    static void SetUpTestSuite()
    {
        // The user's options (their language) are read from here; none at first.
        config = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(config->isValid());
        ::setenv("XDG_CONFIG_HOME", config->path().toLocal8Bit().constData(), 1);
        library = ::dlopen(QM_QMGUI, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << ::dlerror();
        init = reinterpret_cast<InitGUIFunction>(::dlsym(library, "InitGUI"));
        ASSERT_NE(init, nullptr);
    }

    void SetUp() override
    {
        // A failed ASSERT in SetUpTestSuite only leaves that function, so init may still be null
        // here; checking it fails each test instead of calling through a null pointer.
        ASSERT_NE(init, nullptr);
        Calls::cancelled.clear();
        Calls::reports.clear();
        Calls::attach = true;
        Calls::log.clear();
        // The order is Cancel, Reports, Attach, Log; the same four are passed wherever InitGUI is
        // called.
        const GuiCallbacks callbacks { Cancel, Reports, Attach, Log };
        // Refills the shared static ops and keys in place; every test reads the same two tables.
        ASSERT_TRUE(init(&callbacks, &ops, &keys));
    }

    void TearDown() override
    {
        // A null handle is passed, so this works without keeping the handle returned by
        // CreateProgressWindow.
        if (ops.DestroyProgressWindow) ops.DestroyProgressWindow(nullptr);
    }

    // The window made and shown, as the service asks before it reports transfers.
    QDialog* Open()
    {
        // The handle is only checked for non-null; the dialog itself is looked up by its object
        // name so the tests can use Qt's widget calls on it.
        void* handle = ops.CreateProgressWindow();
        EXPECT_NE(handle, nullptr);
        ops.ShowProgressWindow();
        return qobject_cast<QDialog*>(TopLevel("IDD_PROGRESS_DLG"));
    }
    static QTreeWidget* List(QWidget* dialog) { return dialog->findChild<QTreeWidget*>("c1012"); }
    static int Percent(QTreeWidget* list, int row)
    {
        // Percent lives in column 1 under role_percent; a row without one reads as 0 from toInt().
        return list->model()->index(row, 1).data(CXListCtrl::role_percent).toInt();
    }
    static void Begin(void* handle, std::uint32_t kind, const char16_t* name, std::uint64_t total)
    {
        // Splits the 64-bit size into its low and high 32-bit halves: 0x300000000 is sent as low
        // 0, high 3.
        ops.BeginOperation(handle, kind, name, std::uint32_t(total), std::uint32_t(total >> 32));
    }
    static void Update(void* handle, std::uint64_t done)
    {
        // Same split as Begin: 0x100000000 is sent as low 0, high 1.
        ops.UpdateOperation(handle, std::uint32_t(done), std::uint32_t(done >> 32));
    }

    // Chooses the user's language, as the GUI's options do, and trades the tables again.
    void ChooseLanguage(int language)
    {
        COption options;
        options.SetRunAtStartup(false);
        options.SetLanguage(language);
        // Options go to GetAppDataFolder(), the place SetUpTestSuite prepared with an empty
        // options folder.
        ASSERT_TRUE(options.Save(GetAppDataFolder()));
        // The old window is destroyed first, so the next Open builds one with the newly chosen
        // language's texts.
        if (ops.DestroyProgressWindow) ops.DestroyProgressWindow(nullptr);
        const GuiCallbacks callbacks { Cancel, Reports, Attach, Log };
        ASSERT_TRUE(init(&callbacks, &ops, &keys));
    }

    // Held for the whole suite, so the options folder outlives every test that reads it.
    static inline std::unique_ptr<QTemporaryDir> config;
    static inline void* library = nullptr;
    static inline InitGUIFunction init = nullptr;
    // Zero-initialised, so entries that InitGUI does not fill, such as UpdateOperationState, read
    // as null and can be checked before use.
    static inline GuiOperations ops {};
    static inline GuiHotKeys keys {};
};

TEST_F(QmguiPlugin, InitGuiFillsTheTablesAndRefusesMissingOnes)
{
    // SetUp already ran InitGUI, so each entry checked here must be non-null.
    for (auto entry : { (void*)ops.CreateProgressWindow, (void*)ops.DestroyProgressWindow,
                        (void*)ops.ShowProgressWindow, (void*)ops.BeginOperation, (void*)ops.UpdateOperation,
                        (void*)ops.EndOperation, (void*)ops.OnNetworkFail, (void*)ops.OnNetworkCancelled })
        EXPECT_NE(entry, nullptr);
    // The show and hide hot keys are expected to be the same key with the same modifiers.
    EXPECT_EQ(keys.show_key, 78u);
    EXPECT_EQ(keys.show_modifiers, 3u);
    EXPECT_EQ(keys.hide_key, 78u);
    EXPECT_EQ(keys.hide_modifiers, 3u);
    const GuiCallbacks callbacks { Cancel, Reports, Attach, Log };
    GuiOperations o {};
    GuiHotKeys k {};
    // A null in any one of the three arguments makes InitGUI return false.
    EXPECT_FALSE(init(nullptr, &o, &k));
    EXPECT_FALSE(init(&callbacks, nullptr, &k));
    EXPECT_FALSE(init(&callbacks, &o, nullptr));
}

TEST_F(QmguiPlugin, TheWindowSitsBottomRightAndReportsWhileItIsShown)
{
    QDialog* dialog = Open();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Quillmap transfers"));
    EXPECT_TRUE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Right and bottom edges must match the primary screen's available geometry, not its full
    // geometry.
    EXPECT_EQ(dialog->x() + dialog->width(), area.x() + area.width());
    EXPECT_EQ(dialog->y() + dialog->height(), area.y() + area.height());
    EXPECT_EQ(dialog->findChild<QPushButton*>("c1")->text(), QStringLiteral("Close"));
    auto* show_box = dialog->findChild<QCheckBox*>("c1013");
    auto* close_box = dialog->findChild<QCheckBox*>("c1014");
    ASSERT_TRUE(show_box && close_box);
    EXPECT_FALSE(show_box->isChecked());
    EXPECT_FALSE(close_box->isChecked());
    QTreeWidget* list = List(dialog);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->columnWidth(0), 300);
    EXPECT_EQ(list->columnWidth(1), 160);

    EXPECT_TRUE(dialog->isVisible());
    // Showing reports true to the host exactly once; the Close button then adds one false.
    EXPECT_EQ(Calls::reports, std::vector<bool> { true });
    QTest::mouseClick(dialog->findChild<QPushButton*>("c1"), Qt::LeftButton);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(Calls::reports, (std::vector<bool> { true, false }));

    // Escape hides it as well; closing tells the host before it hides.
    ops.ShowProgressWindow();
    // Escape hides the dialog like the Close button.
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    ops.ShowProgressWindow();
    Calls::reports.clear();
    // close() must report false as the first report after it.
    dialog->close();
    EXPECT_FALSE(dialog->isVisible());
    ASSERT_FALSE(Calls::reports.empty());
    EXPECT_FALSE(Calls::reports.front());

    // The body drags the window.
    ops.ShowProgressWindow();
    const QPoint before = dialog->pos();
    // Press at (5,5) and release at (45,25): the window must move by exactly the difference,
    // (40,20).
    QTest::mousePress(dialog, Qt::LeftButton, {}, QPoint(5, 5));
    // The move event is built by hand so that it carries the held left button.
    QMouseEvent move(QEvent::MouseMove, QPointF(45, 25), dialog->mapToGlobal(QPointF(45, 25)), Qt::NoButton,
                     Qt::LeftButton, {});
    QApplication::sendEvent(dialog, &move);
    QTest::mouseRelease(dialog, Qt::LeftButton, {}, QPoint(45, 25));
    EXPECT_EQ(dialog->pos(), before + QPoint(40, 20));

    // A new window replaces the old; its rows are the running uploads.
    Begin(op(1), qmgui::item_upload, u"X:\\up", 10);
    // The upload begun while the first window is open must appear as a row in the window that
    // replaces it.
    ops.CreateProgressWindow();
    ops.ShowProgressWindow();
    QDialog* again = qobject_cast<QDialog*>(TopLevel("IDD_PROGRESS_DLG"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(List(again)->topLevelItemCount(), 1);
    // With a null handle, no top-level named IDD_PROGRESS_DLG may remain.
    ops.DestroyProgressWindow(nullptr);
    EXPECT_EQ(TopLevel("IDD_PROGRESS_DLG"), nullptr);
}

// The window speaks the language the user chose in the GUI; English when none was chosen.
TEST_F(QmguiPlugin, TheWindowsTextsAreInTheUsersLanguage)
{
    struct Case {
        int language;
        const char *title, *close, *show, *close_when_done, *file, *progress;
    };
    // The cases go to language 1 and back to 0, so choosing a language must also replace a
    // language chosen before, not only set the first one.
    const Case cases[] = {
        { 0, "Quillmap transfers", "Close", "Show automatically", "Close when transfers end", "File",
          "Progress" },
        { 1, "퀼맵 전송정보", "닫기", "자동으로 전송정보창 보이기", "전송이 완료되면 자동으로 창 닫기", "파일명",
          "진행상태" },
        { 0, "Quillmap transfers", "Close", "Show automatically", "Close when transfers end", "File",
          "Progress" },
    };
    for (const Case& c : cases) {
        ChooseLanguage(c.language);
        QDialog* dialog = Open();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(dialog->findChild<QPushButton*>("c1")->text(), QString::fromUtf8(c.close));
        EXPECT_EQ(dialog->findChild<QCheckBox*>("c1013")->text(), QString::fromUtf8(c.show));
        EXPECT_EQ(dialog->findChild<QCheckBox*>("c1014")->text(), QString::fromUtf8(c.close_when_done));
        QTreeWidget* list = List(dialog);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->headerItem()->text(0), QString::fromUtf8(c.file));
        EXPECT_EQ(list->headerItem()->text(1), QString::fromUtf8(c.progress));
    }
}

TEST_F(QmguiPlugin, UploadRowsShowTheirPercentAndGoWhenTheyEnd)
{
    QDialog* dialog = Open();
    ASSERT_NE(dialog, nullptr);
    QTreeWidget* list = List(dialog);
    // A read item gets no row; of these three begins only the two uploads are listed, even though
    // they share a name. Rows follow begin order: row 0 is op(2), row 1 is op(3).
    Begin(op(1), qmgui::item_read, u"X:\\read.bin", 300);
    Begin(op(2), qmgui::item_upload, u"X:\\same.txt", 3);
    Begin(op(3), qmgui::item_upload, u"X:\\same.txt", 0x300000000ull);
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(0)->text(0), "X:\\same.txt");
    EXPECT_EQ(list->topLevelItem(0)->toolTip(0), "X:\\same.txt");
    EXPECT_EQ(Percent(list, 0), 0);
    EXPECT_TRUE(list->model()->index(0, 1).data(CXListCtrl::role_progress).toBool());

    Update(op(2), 2);
    Update(op(3), 0x100000000ull);
    Update(op(1), 150);
    // op(2) at 2 of 3 rounds to 67; op(3) at 0x100000000 of 0x300000000 is 33, which needs the
    // high halves to be combined.
    EXPECT_EQ(Percent(list, 0), 67);
    EXPECT_EQ(Percent(list, 1), 33);
    Update(op(3), 0x400000000ull);
    // 0x400000000 is more than the total 0x300000000, and the percent must stop at 100.
    EXPECT_EQ(Percent(list, 1), 100) << "clamped";

    // Ending op(3) removes only its own row: rows are matched by handle, not by name.
    ops.EndOperation(op(3));
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(Percent(list, 0), 67) << "the other upload of the same name stays";
    ops.EndOperation(op(1));
    ops.EndOperation(op(2));
    EXPECT_EQ(list->topLevelItemCount(), 0);
}

// Through the table as the host calls it: the bytes against the growing size, the state in the
// user's language, and the file's name first.
TEST_F(QmguiPlugin, RowsShowBytesStateWordsAndTheNameFirst)
{
    for (auto [language, waiting, retrying] : { std::tuple { 0, "Waiting", "Retrying" },
                                                std::tuple { 1, "대기 중", "재시도 중" } }) {
        ChooseLanguage(language);
        QDialog* dialog = Open();
        ASSERT_NE(dialog, nullptr);
        QTreeWidget* list = List(dialog);
        ASSERT_NE(ops.UpdateOperationState, nullptr);
        // Begins with a total of 0; the later state calls carry the size.
        Begin(op(1), qmgui::item_upload, u"/drives/W/dir/movie.mkv", 0);
        ASSERT_EQ(list->topLevelItemCount(), 1);
        // The row's text starts with the last path part, while the tooltip keeps the full path.
        EXPECT_TRUE(list->topLevelItem(0)->text(0).startsWith("movie.mkv")) << list->topLevelItem(0)->text(0).toStdString();
        EXPECT_EQ(list->topLevelItem(0)->toolTip(0), "/drives/W/dir/movie.mkv");
        auto message = [&] { return list->model()->index(0, 1).data(CXListCtrl::role_message).toString(); };
        // 3u << 20 of 4u << 20 is 75%; the MB figures are these values divided by 1024 * 1024,
        // giving 3.00 / 4.00. The message keeps "%d%%" as written, so the percent is not put into
        // the stored message.
        ops.UpdateOperationState(op(1), 3u << 20, 0, 4u << 20, 0, qmgui::state_sending);
        EXPECT_EQ(Percent(list, 0), 75);
        EXPECT_EQ(message(), "%d%%  3.00 / 4.00 MB");
        // Retrying with 0 done keeps the last figures, 3.00 / 4.00 and 75%; the state word takes
        // the place of the percent.
        ops.UpdateOperationState(op(1), 0, 0, 4u << 20, 0, qmgui::state_retrying);
        EXPECT_EQ(message(), QString::fromUtf8(retrying) + "  3.00 / 4.00 MB");
        EXPECT_EQ(Percent(list, 0), 75) << "the figure stays while the body goes again";
        // Waiting at 4 of 4 MB shows the waiting word and 100%.
        ops.UpdateOperationState(op(1), 4u << 20, 0, 4u << 20, 0, qmgui::state_waiting);
        EXPECT_EQ(message(), QString::fromUtf8(waiting) + "  4.00 / 4.00 MB");
        EXPECT_EQ(Percent(list, 0), 100);
        ops.EndOperation(op(1));
    }
}

// Alt+Delete, the Cancel button and the row's menu each cancel the selected upload once; the row
// stays, saying so, until the transfer ends, in the user's language.
TEST_F(QmguiPlugin, TheSelectedUploadIsCancelledByKeyButtonOrMenuAndItsRowStaysUntilItEnds)
{
    struct Way {
        const char* name;
        std::function<void(QDialog*, QTreeWidget*)> cancel;
    };
    // Three ways of cancelling; each gets the same checks on fresh rows.
    const Way ways[] = {
        { "Alt+Delete", [](QDialog*, QTreeWidget* list) { QTest::keyClick(list, Qt::Key_Delete, Qt::AltModifier); } },
        { "button", [](QDialog* d, QTreeWidget*) { d->findChild<QPushButton*>("c1015")->click(); } },
        { "menu", [](QDialog*, QTreeWidget* list) { list->findChild<QAction*>("cancel_upload")->trigger(); } },
    };
    // Each tuple holds language, then the cancelling message, the cannot-stop message and the
    // button text.
    for (auto [language, cancelling, cannot, button] :
         { std::tuple { 0, "Cancelling...", "Cannot be stopped", "Cancel (Alt+Del)" },
           std::tuple { 1, "취소하는 중...", "중지할 수 없음", "취소 (Alt+Del)" } }) {
        ChooseLanguage(language);
        QDialog* dialog = Open();
        ASSERT_NE(dialog, nullptr);
        QTreeWidget* list = List(dialog);
        auto* cancel_button = dialog->findChild<QPushButton*>("c1015");
        ASSERT_NE(cancel_button, nullptr);
        EXPECT_EQ(cancel_button->text(), QString::fromUtf8(button));
        QAction* menu_item = list->findChild<QAction*>("cancel_upload");
        ASSERT_NE(menu_item, nullptr);
        EXPECT_TRUE(list->actions().contains(menu_item)) << "a right-click on a row offers it";
        EXPECT_EQ(list->contextMenuPolicy(), Qt::ActionsContextMenu);
        auto message = [&](int row) { return list->model()->index(row, 1).data(CXListCtrl::role_message).toString(); };
        int n = 0;
        for (const Way& way : ways) {
            Calls::cancelled.clear();
            // Each way gets a fresh pair of handles: n = 1 gives op(2) and op(3), n = 2 gives
            // op(4) and op(5), n = 3 gives op(6) and op(7).
            void* a = op(++n * 2), *b = op(n * 2 + 1);
            Begin(a, qmgui::item_upload, u"/d/a", 10);
            Begin(b, qmgui::item_upload, u"/d/b", 10);
            // With no row selected the button is disabled and Alt+Delete sends no cancel.
            EXPECT_FALSE(cancel_button->isEnabled()) << "no row selected";
            QTest::keyClick(list, Qt::Key_Delete, Qt::AltModifier);
            EXPECT_TRUE(Calls::cancelled.empty()) << "no row selected";

            list->setCurrentItem(list->topLevelItem(1));
            // Delete without Alt must not cancel.
            QTest::keyClick(list, Qt::Key_Delete);
            EXPECT_TRUE(Calls::cancelled.empty()) << "Delete alone";
            EXPECT_TRUE(cancel_button->isEnabled());
            EXPECT_TRUE(menu_item->isEnabled());

            // Row 1 is selected, so each way must cancel b only, once.
            way.cancel(dialog, list);
            EXPECT_EQ(Calls::cancelled, std::vector<void*> { b }) << way.name;
            ASSERT_EQ(list->topLevelItemCount(), 2) << way.name << ": the row stays while the transfer runs";
            EXPECT_EQ(message(1), QString::fromUtf8(cancelling));
            // After one cancel, the button and menu item are disabled and a second Alt+Delete adds
            // nothing.
            EXPECT_FALSE(cancel_button->isEnabled()) << "cancelled once";
            EXPECT_FALSE(menu_item->isEnabled());
            QTest::keyClick(list, Qt::Key_Delete, Qt::AltModifier);
            EXPECT_EQ(Calls::cancelled.size(), 1u);

            ASSERT_NE(ops.OnCancelAnswer, nullptr);
            // Answering cancel_runs_to_end changes b's message to the cannot-stop text and its
            // tooltip no longer mentions Alt+Del; row a's tooltip still names Alt+Delete.
            ops.OnCancelAnswer(b, qmgui::cancel_runs_to_end);
            EXPECT_EQ(message(1), QString::fromUtf8(cannot));
            const QString note = list->model()->index(1, 1).data(CXListCtrl::role_tooltip).toString();
            EXPECT_TRUE(note.contains("Alt+Del") == false && !note.isEmpty()) << note.toStdString();
            EXPECT_TRUE(list->model()->index(0, 1).data(CXListCtrl::role_tooltip).toString().contains("Alt+Delete"))
                << "a row that may be cancelled tells how";
            ops.EndOperation(b);
            // Only ending the transfer removes the row; the remaining row is a's.
            ASSERT_EQ(list->topLevelItemCount(), 1) << "the row goes with its transfer";
            EXPECT_EQ(list->topLevelItem(0)->toolTip(0), "/d/a");
            ops.EndOperation(a);
        }
    }
}

TEST_F(QmguiPlugin, AutomaticShowingAndClosingFollowTheCheckBoxes)
{
    // The window is created but not shown.
    ASSERT_NE(ops.CreateProgressWindow(), nullptr);
    QDialog* dialog = qobject_cast<QDialog*>(TopLevel("IDD_PROGRESS_DLG"));
    ASSERT_NE(dialog, nullptr);
    Begin(op(1), qmgui::item_upload, u"X:\\a", 10);
    Update(op(1), 5);
    // With the show box c1013 clear, progress on an upload leaves the window hidden.
    EXPECT_FALSE(dialog->isVisible()) << "the box is clear";

    dialog->findChild<QCheckBox*>("c1013")->setChecked(true);
    dialog->findChild<QCheckBox*>("c1014")->setChecked(true);
    // With both boxes set, the next update shows the window.
    Update(op(1), 6);
    EXPECT_TRUE(dialog->isVisible());

    // Hidden 1000 ms after the last end, unless another upload begins in between.
    ops.EndOperation(op(1));
    // A begin that comes before the 1000 ms hide delay runs out keeps the window visible; 1300 ms
    // later it is still shown.
    Begin(op(2), qmgui::item_upload, u"X:\\b", 10);
    QTest::qWait(1300);
    EXPECT_TRUE(dialog->isVisible());
    QElapsedTimer t;
    t.start();
    ops.EndOperation(op(2));
    EXPECT_TRUE(ServeUntil([&] { return !dialog->isVisible(); }));
    // The window must stay up for about the delay; the 950 ms lower limit is 50 ms under the 1000
    // ms delay.
    EXPECT_GE(t.elapsed(), 950);
}

TEST_F(QmguiPlugin, ANetworkFailurePopsUpOnlyWhereTheUserSeesIt)
{
    // With attach false, the failure is only logged, as "OnNetworkFail: " plus the message plus
    // "\r\n", and no notifier may be visible.
    Calls::attach = false;
    EXPECT_FALSE(ops.OnNetworkFail(op(1), "first failure"));
    EXPECT_EQ(Calls::log, "OnNetworkFail: first failure\r\n");
    QWidget* notifier = TopLevel("qmgui_notifier");
    EXPECT_TRUE(!notifier || !notifier->isVisible());

    Calls::attach = true;
    QElapsedTimer t;
    t.start();
    // With attach true, the same call shows the notifier.
    EXPECT_FALSE(ops.OnNetworkFail(op(1), "\xEC\xA0\x84\xEC\x86\xA1 failed"));
    notifier = TopLevel("qmgui_notifier");
    ASSERT_NE(notifier, nullptr);
    EXPECT_TRUE(notifier->isVisible());
    // The notifier grows to a height of 120 as it slides in.
    EXPECT_TRUE(ServeUntil([&] { return notifier->height() == 120; })) << "slid in";
    const QImage skin = notifier->grab().toImage();
    EXPECT_EQ(skin.pixelColor(0, 0), QColor(40, 70, 130)) << "the skin's frame";
    // It hides on its own within 6 s, but no sooner than 3.5 s after the failure.
    EXPECT_TRUE(ServeUntil([&] { return !notifier->isVisible(); }, 6000));
    EXPECT_GE(t.elapsed(), 3500) << "stayed its while";
    // OnNetworkCancelled, like OnNetworkFail, returns false.
    EXPECT_FALSE(ops.OnNetworkCancelled(op(1)));
}

} // namespace
