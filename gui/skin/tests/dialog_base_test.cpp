/*
 * Tests CDialogBase built from template 100 with the pack loaded. It covers dragging the window by
 * its bare surface, the painted background and edit frames, the skin helpers and title-bar
 * buttons, and the one-time OnInitDialog hook. Each test reads controls back by numeric id through
 * control<T>() or the skin helpers, so the checks hold only while that template has the ids used
 * here.
 */
#include "gui/skin/dialog_base.hpp"
#include "gui/skin/tests/pack_fixture.hpp"

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

namespace {

// Named after the class so the cases read DialogBase.<case>; it only adds the pack fixture's load
// and unload around each test.
class DialogBase : public WithPack {};

// A press on the bare surface and a move drag the window; a press that a control takes does not.
TEST_F(DialogBase, DraggedByItsBareSurfaceOnly)
{
    // created() is asserted first, so a template that fails to load stops the test here and not at
    // some later, unrelated check.
    CDialogBase dialog(100);
    ASSERT_TRUE(dialog.created());
    dialog.move(100, 100);
    dialog.show();
    // Mouse events need a window on screen, so the press waits until the dialog is exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

    // Ten pixels above the bottom edge; the next assertion proves this point hits only the
    // template's container and not a control.
    const QPoint bare(20, dialog.height() - 10);
    ASSERT_EQ(dialog.childAt(bare), dialog.findChild<QWidget*>()); // only the template's container
    const QPoint start = dialog.pos();
    QTest::mousePress(&dialog, Qt::LeftButton, {}, bare);
    // A move of 30 right and 20 down while held must shift the window by exactly that offset from
    // start.
    QTest::mouseMove(&dialog, bare + QPoint(30, 20));
    QTest::mouseRelease(&dialog, Qt::LeftButton, {}, bare + QPoint(30, 20));
    EXPECT_EQ(dialog.pos(), start + QPoint(30, 20));

    // After the release, moving alone drags nothing.
    const QPoint after = dialog.pos();
    // With no button held, the move must leave the position where the drag left it.
    QTest::mouseMove(&dialog, QPoint(5, 5));
    EXPECT_EQ(dialog.pos(), after);

    auto* ok = dialog.control<CxSkinButton>(1006);
    ASSERT_NE(ok, nullptr);
    // The button is skinned before the press, so the check covers a skinned control taking the
    // press.
    dialog.SkinOkCancel(1006);
    const QPoint inside = ok->rect().center();
    QTest::mousePress(ok, Qt::LeftButton, {}, inside);
    QTest::mouseMove(ok, inside + QPoint(5, 3));
    QTest::mouseRelease(ok, Qt::LeftButton, {}, inside + QPoint(5, 3));
    EXPECT_EQ(dialog.pos(), after);
}

TEST_F(DialogBase, PaintsBackgroundAndFramesEdits)
{
    CDialogBase dialog(100);
    ASSERT_TRUE(dialog.created());
    auto* edit = new QLineEdit(&dialog);
    edit->setObjectName(QStringLiteral("c1500"));
    // Named c1500 so that id 1500, given to SetEditFrames below, finds this hand-made edit.
    edit->setGeometry(40, 150, 100, 20);
    dialog.SetBackground(283);
    dialog.SetEditFrames({ 1500, 4242 }); // an id the dialog lacks is passed over
    dialog.show();
    const QImage image = dialog.grab().toImage();

    const QColor frame = from_colorref(CDialogBase::edit_frame_color);
    EXPECT_EQ(frame, QColor(0x7B, 0x9E, 0xBA));
    // The edit covers x 40 to 139 and y 150 to 169, so the frame is expected one pixel outside it:
    // these points are its four corners and a point on its top and left edges.
    for (const QPoint& on : { QPoint(39, 149), QPoint(140, 149), QPoint(39, 170), QPoint(140, 170), QPoint(90, 149), QPoint(39, 160) })
        EXPECT_EQ(image.pixelColor(on), frame) << on.x() << "," << on.y();
    // Two pixels out is background again.
    EXPECT_EQ(image.pixel(37, 160), pixel_of(283, { 37, 160 }));
    // (5, 200) is far from the edit, so the background bitmap must show there at the same
    // coordinates.
    EXPECT_EQ(image.pixel(5, 200), pixel_of(283, { 5, 200 }));
}

TEST_F(DialogBase, SkinHelpersGiveTheSharedLookAndTitleButtonsTheirActions)
{
    CDialogBase dialog(100);
    dialog.SetBackground(283);
    dialog.SetTitleText(232);
    // The title comes from the loaded pack's text table, so it is compared with lang::text and not
    // with a literal.
    EXPECT_EQ(dialog.windowTitle(), lang::text(232));
    dialog.SkinTitleButtons();
    ASSERT_NE(dialog.SkinOkCancel(1006), nullptr);
    // 4242 is not in the template, so nothing is skinned and nullptr comes back.
    EXPECT_EQ(dialog.SkinOkCancel(4242), nullptr);
    EXPECT_EQ(dialog.SkinLabel(1006), nullptr) << "a button is no label";
    // With true as the second argument, the label's window text is expected to be white.
    CLabel* caption = dialog.SkinLabel(1131, true);
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->palette().color(QPalette::WindowText), QColor(Qt::white));
    dialog.show();

    auto* close = dialog.control<CxSkinButton>(1112);
    auto* minimise = dialog.control<CxSkinButton>(1102);
    ASSERT_NE(close, nullptr);
    ASSERT_NE(minimise, nullptr);
    // The title-bar buttons show their own bitmaps.
    const QImage image = dialog.grab().toImage();
    const QPoint centre(close->width() / 2, close->height() / 2);
    EXPECT_EQ(image.pixel(close->geometry().topLeft() + centre),
        lang::bitmap(341).toImage().scaled(close->size()).pixel(centre));
    EXPECT_EQ(image.pixel(minimise->geometry().topLeft() + QPoint(8, 4)),
        lang::bitmap(339).toImage().scaled(minimise->size()).pixel(8, 4));

    QSignalSpy rejected(&dialog, &QDialog::rejected);
    // Minimise must neither reject nor hide the dialog; only close does, and only once.
    QTest::mouseClick(minimise, Qt::LeftButton, {}, centre);
    EXPECT_EQ(rejected.count(), 0);
    EXPECT_TRUE(dialog.isVisible());
    QTest::mouseClick(close, Qt::LeftButton, {}, centre);
    EXPECT_EQ(rejected.count(), 1);
    EXPECT_FALSE(dialog.isVisible());
}

// OnInitDialog runs once, before the first show.
TEST_F(DialogBase, InitialisesOnceBeforeTheFirstShow)
{
    // A local subclass that counts the hook's runs and records whether the window was visible when
    // it ran.
    struct counting : CDialogBase {
        counting() : CDialogBase(100) {}
        void OnInitDialog() override
        {
            ++runs;
            visible_at_init = isVisible();
        }
        int runs = 0;
        // Starts true, so the final check also fails if the hook never ran.
        bool visible_at_init = true;
    } dialog;
    EXPECT_EQ(dialog.runs, 0);
    dialog.show();
    dialog.hide();
    // A second show after a hide must not run the hook again.
    dialog.show();
    EXPECT_EQ(dialog.runs, 1);
    EXPECT_FALSE(dialog.visible_at_init);
}

} // namespace
