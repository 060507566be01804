// The transfer list drawn offscreen and probed pixel by pixel: the progress cell's frame, bar and
// text; text cells with their colours; the empty-list text; and the operations by index.

#include "desktop/lang_pack.hpp"
#include "progress/xlist_ctrl.hpp"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>

namespace {

// Checks how CXListCtrl draws by grabbing its viewport as an RGB32 image and counting pixels of
// chosen colours inside cell rectangles. The fixture loads language pack 0, gives the list a
// palette of distinct colours in both the active and inactive groups, and adds two columns, 300
// and 160 pixels wide, before showing it. CellRect gives a cell's rectangle, Shot captures the
// current drawing and Count counts matching pixels inside an inclusive rectangle. bar_back is not
// set in the palette; it is the trough colour the control is expected to draw. Other tests call
// the list's index-based operations directly, including with rows and columns out of range.
const QColor base(255, 255, 255), ink(0, 0, 0), shadow(128, 128, 128), highlight(0, 0, 200),
    highlight_text(255, 255, 0), bar_back(224, 224, 224), button(210, 200, 190);

class XListCtrl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // TearDown unloads the pack again; tests that switch packs switch back to 0 themselves.
        ASSERT_TRUE(lang::load_language(0));
        QPalette p = list.palette();
        // Both groups get the same colours, so a test that changes focus or activation still draws
        // with them.
        for (auto group : { QPalette::Active, QPalette::Inactive }) {
            p.setColor(group, QPalette::Base, base);
            p.setColor(group, QPalette::Text, ink);
            p.setColor(group, QPalette::Dark, shadow);
            p.setColor(group, QPalette::Highlight, highlight);
            p.setColor(group, QPalette::HighlightedText, highlight_text);
            p.setColor(group, QPalette::Button, button);
        }
        // Disabled text is grey 170, so a disabled cell blended on white has no pixel with a value
        // under 165.
        p.setColor(QPalette::Disabled, QPalette::Text, QColor(170, 170, 170));
        list.setPalette(p);
        list.resize(480, 160);
        list.InsertColumn(0, QString::fromUtf8("파일명"), Qt::AlignHCenter, 300);
        list.InsertColumn(1, QString::fromUtf8("진행상태"), Qt::AlignHCenter, 160);
        list.show();
    }

    void TearDown() override { lang::unload_language(); }

    // The conversion drops alpha, so pixelColor compares equal to the opaque colours above.
    QImage Shot() { return list.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32); }
    QRect CellRect(int row, int column) { return list.visualRect(list.model()->index(row, column)); }
    // The rectangle is inclusive: QRect(x, y, 40, h) has right = x + 39, so exactly 40 columns are
    // counted.
    static int Count(const QImage& img, const QRect& area, const std::function<bool(QColor)>& wanted)
    {
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (wanted(img.pixelColor(x, y))) ++n;
        return n;
    }

    CXListCtrl list;
};

TEST_F(XListCtrl, TheProgressCellDrawsItsFrameBarAndText)
{
    struct Case {
        int percent;
        bool text_on_bar, text_off_bar;  // where the centred text lies
    };
    // At 0 and 37 the bar stops short of the centred text; at 50 it ends under the text, so both
    // colours appear; at 100 and 150 it covers it.
    for (const Case c : { Case { 0, false, true }, Case { 37, false, true }, Case { 50, true, true },
                          Case { 100, true, false }, Case { 150, true, false } }) {
        SCOPED_TRACE(c.percent);
        list.DeleteAllItems();
        ASSERT_EQ(list.InsertItem(0, "X:\\file"), 0);
        ASSERT_TRUE(list.SetCellProgress(0, 1, true));
        ASSERT_TRUE(list.SetCellPercent(0, 1, c.percent));
        const QImage img = Shot();
        const QRect cell = CellRect(0, 1);
        const int x0 = cell.x(), y0 = cell.y(), w = cell.width(), h = cell.height();
        ASSERT_GE(h, 12);
        const int mid = y0 + h / 2, last = y0 + h - 3;  // last: the bar's lowest row
        const int inner = w - 6;
        // For a 160-pixel cell inner is 154: at 37 the bar is 154 * 37 / 100 = 56 pixels; at 150
        // it would be 231 and is capped at 154.
        const int bar = std::min(inner, inner * c.percent / 100);

        // Outer frame: base at x0, shadow at x0 + 1 and at x0 + w - 3, base again at x0 + w - 2;
        // shadow at rows y0 and y0 + h - 2, base at the last row.
        EXPECT_EQ(img.pixelColor(x0, mid), base) << "1 pixel in at the left";
        EXPECT_EQ(img.pixelColor(x0 + 1, mid), shadow);
        EXPECT_EQ(img.pixelColor(x0 + w - 3, mid), shadow);
        EXPECT_EQ(img.pixelColor(x0 + w - 2, mid), base) << "2 pixels in at the right, whatever the percent";
        EXPECT_EQ(img.pixelColor(x0 + w / 4, y0), shadow);
        EXPECT_EQ(img.pixelColor(x0 + w / 4, y0 + h - 2), shadow);
        EXPECT_EQ(img.pixelColor(x0 + w / 4, y0 + h - 1), base) << "1 pixel up from the bottom";
        // Ink inner lines sit at column x0 + 2 and row y0 + 1, inside the shadow frame.
        EXPECT_EQ(img.pixelColor(x0 + 2, mid), ink) << "inner left line";
        EXPECT_EQ(img.pixelColor(x0 + w / 4, y0 + 1), ink) << "inner top line";

        // The bar starts at x0 + 3 and covers bar pixels, up to x0 + 3 + bar - 1; right after it
        // the trough shows bar_back.
        if (bar == 0) {
            EXPECT_EQ(img.pixelColor(x0 + 3, last), bar_back);
        } else {
            EXPECT_EQ(img.pixelColor(x0 + 3, last), highlight);
            EXPECT_EQ(img.pixelColor(x0 + 3 + bar - 1, last), highlight);
            EXPECT_EQ(img.pixelColor(x0 + 3, y0 + 2), highlight) << "the bar starts 2 pixels down";
        }
        if (bar < inner) {
            EXPECT_EQ(img.pixelColor(x0 + 3 + bar, last), bar_back);
        }
        // Some highlight appears in the bar area exactly when bar > 0.
        EXPECT_EQ(Count(img, QRect(x0 + 3, y0 + 2, inner, h - 4), [](QColor p) { return p == highlight; }) > 0,
                  bar > 0);

        // The text sits in the middle: on the bar in the highlight-text colour, elsewhere in ink.
        const QRect centre(x0 + w / 2 - 20, y0 + 2, 40, h - 4);
        // Text on the bar is drawn in the highlight-text colour, and text off it is dark ink.
        const int on_bar = Count(img, centre, [](QColor p) { return p == highlight_text; });
        const int off_bar = Count(img, centre, [](QColor p) { return p.value() < 100 && p != highlight; });
        EXPECT_EQ(on_bar > 0, c.text_on_bar) << on_bar;
        EXPECT_EQ(off_bar > 0, c.text_off_bar) << off_bar;
    }
}

// A selected row with the focus: the text beside the bar stays in ink on the light trough, where
// the selection's text colour would not show.
TEST_F(XListCtrl, ASelectedRowsProgressTextStaysReadableBesideTheBar)
{
    ASSERT_EQ(list.InsertItem(0, "X:\\file"), 0);
    // A message with percent 0 puts all the text on the trough, beside an empty bar.
    ASSERT_TRUE(list.SetCellProgress(0, 1, true, "Cancelling..."));
    ASSERT_TRUE(list.SetCellPercent(0, 1, 0));
    list.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&list));
    list.setFocus();
    ASSERT_TRUE(list.SetSelectionMark(0));
    ASSERT_TRUE(list.hasFocus());
    const QImage img = Shot();
    const QRect cell = CellRect(0, 1);
    // The row's colour is sampled in column 0, one pixel inside the cell.
    const QColor row = img.pixelColor(CellRect(0, 0).x() + 1, cell.y() + 1);
    EXPECT_TRUE(row.blue() > 150 && row.red() < 60) << "the row is drawn selected (highlight)";
    const QRect trough(cell.x() + 3, cell.y() + 2, cell.width() - 6, cell.height() - 4);
    // More than 20 dark text pixels and none in the highlight-text colour, which would not show on
    // the light trough.
    EXPECT_GT(Count(img, trough, [](QColor p) { return p.value() < 100 && p != highlight; }), 20);
    EXPECT_EQ(Count(img, trough, [](QColor p) { return p == highlight_text; }), 0);
}

TEST_F(XListCtrl, AProgressCellWithoutTextOrWithItsOwnMessage)
{
    ASSERT_EQ(list.InsertItem(0, "X:\\a"), 0);
    ASSERT_EQ(list.InsertItem(1, "X:\\b"), 1);
    ASSERT_TRUE(list.SetCellProgress(0, 1, false));
    // The message contains printf-style specifiers; the test only checks that it is drawn wider
    // than "0%" would be.
    ASSERT_TRUE(list.SetCellProgress(1, 1, true, "done %d%% of %s %x"));
    list.SetCellPercent(0, 1, 0);
    list.SetCellPercent(1, 1, 0);
    const QImage img = Shot();
    const QRect a = CellRect(0, 1), b = CellRect(1, 1);
    auto dark = [](QColor p) { return p.value() < 100; };
    // Only the frame lines are dark in the cell without text.
    EXPECT_EQ(Count(img, QRect(a.x() + 3, a.y() + 2, a.width() - 6, a.height() - 4), dark), 0);
    // The message's text is wider than "0%" would be.
    const QRect wide(b.x() + 3, b.y() + 2, b.width() / 2 - 25, b.height() - 4);
    // wide runs from the trough's left edge to 25 pixels short of the cell's centre, where a
    // centred "0%" would not reach.
    EXPECT_GT(Count(img, wide, dark), 0) << "text far left of the centre: the message, not \"0%\"";
}

TEST_F(XListCtrl, TextCellsTakeTheirColoursAndTheEmptyListSaysSo)
{
    auto dark = [](QColor p) { return p.value() < 100; };
    QImage empty = Shot();
    // An empty list has no rows, so every dark pixel belongs to the empty-list text.
    const int message = Count(empty, empty.rect(), dark);
    EXPECT_GT(message, 0) << "the empty list's text";
    int top = empty.height(), sum_x = 0;
    for (int y = 0; y < empty.height(); ++y)
        for (int x = 0; x < empty.width(); ++x)
            if (dark(empty.pixelColor(x, y))) {
                // top is the highest dark row and sum_x / message is the mean x of the dark
                // pixels, expected within 12 pixels of the centre.
                top = std::min(top, y);
                sum_x += x;
            }
    EXPECT_GE(top, 10) << "10 pixels below the header";
    EXPECT_NEAR(sum_x / message, empty.width() / 2, 12) << "centred";
    // In the pack's language.
    ASSERT_TRUE(lang::load_language(lang::korean));
    // After loading the other pack the viewport is repainted, so the new text is drawn and differs
    // from the first.
    list.viewport()->update();
    const QImage korean = Shot();
    EXPECT_GT(Count(korean, korean.rect(), dark), 0) << "the empty list's text";
    EXPECT_NE(korean, empty);
    // Back to pack 0 for the rest of the test.
    ASSERT_TRUE(lang::load_language(0));

    // One row with no text: nothing dark is left.
    ASSERT_EQ(list.InsertItem(0, ""), 0);
    // One row with no text hides the empty-list text, and nothing dark is drawn.
    EXPECT_EQ(Count(Shot(), empty.rect(), dark), 0);

    ASSERT_TRUE(list.SetItemText(0, 0, "X:\\coloured"));
    // Text colour first, then background: the corner shows the yellow background and the text is
    // red.
    ASSERT_TRUE(list.SetItemColors(0, 0, QColor(200, 0, 0), QColor(250, 250, 0)));
    ASSERT_TRUE(list.SetItemText(0, 1, "other"));
    ASSERT_TRUE(list.SetEnabled(0, 1, false));
    const QImage img = Shot();
    const QRect c0 = CellRect(0, 0), c1 = CellRect(0, 1);
    EXPECT_EQ(img.pixelColor(c0.x() + 1, c0.y() + 1), QColor(250, 250, 0));
    EXPECT_GT(Count(img, c0, [](QColor p) { return p.red() > 150 && p.green() < 80 && p.blue() < 80; }), 0);
    EXPECT_GT(Count(img, c1, [](QColor p) { return p != base; }), 0) << "a disabled cell's text";
    // Disabled text must be grey, with no pixel darker than value 165.
    EXPECT_EQ(Count(img, c1, [](QColor p) { return p.value() < 165; }), 0) << "is grey, never darker";
}

TEST_F(XListCtrl, RowsCarryDataTooltipsAndAFixedProgressColumn)
{
    EXPECT_EQ(list.header()->sectionResizeMode(0), QHeaderView::Interactive);
    EXPECT_EQ(list.header()->sectionResizeMode(1), QHeaderView::Fixed);
    EXPECT_EQ(list.header()->sectionSize(0), 300);
    EXPECT_EQ(list.header()->sectionSize(1), 160);

    ASSERT_EQ(list.InsertItem(0, "X:\\b"), 0);
    // Inserting at 0 puts the row before the others; an index past the end appends and returns the
    // real index, here 2.
    ASSERT_EQ(list.InsertItem(0, "X:\\a"), 0) << "inserted before";
    ASSERT_EQ(list.InsertItem(7, "X:\\a"), 2) << "past the end: appended";
    EXPECT_EQ(list.FindItem("X:\\a"), 0);
    // The second argument gives a row to search after: starting after row 0, the next "X:\\a" is
    // row 2.
    EXPECT_EQ(list.FindItem("X:\\a", 0), 2);
    EXPECT_EQ(list.FindItem("X:\\z"), -1);
    // A 48-bit value survives a round trip through the item data and is found again by
    // FindItemByData.
    ASSERT_TRUE(list.SetItemData(2, 0xABCDEF012345));
    EXPECT_EQ(list.GetItemData(2), 0xABCDEF012345u);
    EXPECT_EQ(list.FindItemByData(0xABCDEF012345), 2);

    const QString long_tip(100, u'n');
    ASSERT_TRUE(list.SetCellTooltip(1, 0, long_tip));
    EXPECT_EQ(list.GetCellTooltip(1, 0), long_tip);
    // The stored tooltip stays whole, while the tooltip role gives only its first 80 characters.
    EXPECT_EQ(list.model()->index(1, 0).data(Qt::ToolTipRole).toString(), long_tip.left(80));
    EXPECT_FALSE(list.model()->index(0, 0).data(Qt::ToolTipRole).isValid()) << "no text, no tooltip";

    EXPECT_EQ(list.GetSelectionMark(), -1);
    ASSERT_TRUE(list.SetSelectionMark(1));
    EXPECT_EQ(list.GetSelectionMark(), 1);
    // Deleting row 1 moves row 2, with its data, to index 1.
    ASSERT_TRUE(list.DeleteItem(1));
    EXPECT_EQ(list.GetItemCount(), 2);
    EXPECT_EQ(list.GetItemData(1), 0xABCDEF012345u);
}

TEST_F(XListCtrl, RowsAndColumnsOutOfRangeDoNothing)
{
    ASSERT_EQ(list.InsertItem(0, "X:\\a"), 0);
    list.SetItemData(0, 7);
    // Row 1 is one past the end, -1 is before the start, and columns 2 and -1 lie outside the two
    // columns.
    for (auto [row, column] : { std::pair { 1, 0 }, std::pair { -1, 0 }, std::pair { 0, 2 }, std::pair { 0, -1 } }) {
        SCOPED_TRACE(testing::Message() << row << "," << column);
        EXPECT_FALSE(list.SetItemText(row, column, "t"));
        EXPECT_EQ(list.GetItemText(row, column), QString());
        EXPECT_FALSE(list.SetCellProgress(row, column, true));
        EXPECT_FALSE(list.SetCellPercent(row, column, 5));
        EXPECT_EQ(list.GetCellPercent(row, column), 0);
        EXPECT_FALSE(list.SetCellTooltip(row, column, "t"));
        EXPECT_FALSE(list.SetItemColors(row, column, Qt::red, Qt::red));
        EXPECT_FALSE(list.SetCheckbox(row, column, 1));
        EXPECT_EQ(list.GetCheckbox(row, column), -1);
        EXPECT_FALSE(list.SetBold(row, column, true));
        EXPECT_FALSE(list.SetEnabled(row, column, false));
    }
    for (int row : { 1, -1 }) {
        EXPECT_FALSE(list.SetItemData(row, 1));
        EXPECT_EQ(list.GetItemData(row), 0u);
        EXPECT_FALSE(list.DeleteItem(row));
        EXPECT_FALSE(list.SetSelectionMark(row));
    }
    // Counting checked items in column 5, which does not exist, gives 0.
    EXPECT_EQ(list.CountCheckedItems(5), 0);
    // None of the calls above changed the list: one row, same text, same data.
    EXPECT_EQ(list.GetItemCount(), 1);
    EXPECT_EQ(list.GetItemText(0, 0), "X:\\a");
    EXPECT_EQ(list.GetItemData(0), 7u);
}

TEST_F(XListCtrl, CheckBoxCellsToggleByClickAndFromTheHeader)
{
    for (int row = 0; row < 3; ++row) {
        list.InsertItem(row, QString("X:\\%1").arg(row));
        // Only row 0 starts checked.
        list.SetCheckbox(row, 0, row == 0 ? 1 : 0);
    }
    // With rows mixed the header box reads 1; once every row is set it reads 2, and after the
    // header click clears them it reads 1 again.
    ASSERT_TRUE(list.SetHeaderCheckbox(0, true));
    EXPECT_EQ(list.GetHeaderCheckbox(0), 1);
    EXPECT_EQ(list.CountCheckedItems(0), 1);

    QSignalSpy clicked(&list, &CXListCtrl::CheckboxClicked);
    for (int row : { 1, 2 }) {
        const QRect cell = CellRect(row, 0);
        // x + 6 falls on the cell's checkbox; each click emits CheckboxClicked with the row and
        // column.
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(cell.x() + 6, cell.center().y()));
    }
    ASSERT_EQ(clicked.count(), 2);
    EXPECT_EQ(clicked.at(1).at(0).toInt(), 2);
    EXPECT_EQ(clicked.at(1).at(1).toInt(), 0);
    EXPECT_EQ(list.CountCheckedItems(0), 3);
    EXPECT_EQ(list.GetHeaderCheckbox(0), 2) << "every row set";

    // A click on the cell's text is no click on its box.
    const QRect cell = CellRect(0, 0);
    // 10 pixels in from the cell's right edge is text, so row 0 stays checked.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(cell.right() - 10, cell.center().y()));
    EXPECT_EQ(list.GetCheckbox(0, 0), 1);

    // With every row set, a click on the header clears them all.
    emit list.header()->sectionClicked(0);
    EXPECT_EQ(list.CountCheckedItems(0), 0);
    EXPECT_EQ(list.GetHeaderCheckbox(0), 1);
}

TEST_F(XListCtrl, ImagesComeBeforeTheTextAndUnfocusedSelectionsFollowTheStyle)
{
    QPixmap green(16, 16);
    green.fill(QColor(0, 160, 0));
    // One green image, at index 0.
    list.SetImageList({ green });
    ASSERT_EQ(list.InsertItem(0, "X:\\a"), 0);
    ASSERT_TRUE(list.SetItemImage(0, 0, 0));
    EXPECT_EQ(list.GetItemImage(0, 0), 0);
    ASSERT_EQ(list.InsertItem(1, "X:\\b"), 1);
    // Index 5 is outside the image list, so row 1 draws its text only and no green.
    ASSERT_TRUE(list.SetItemImage(1, 0, 5));  // no such image: text alone
    QImage img = Shot();
    const QRect a = CellRect(0, 0), b = CellRect(1, 0);
    auto is_green = [](QColor p) { return p == QColor(0, 160, 0); };
    // The image is drawn at the cell's left, before the text.
    EXPECT_TRUE(is_green(img.pixelColor(a.x() + 4, a.center().y())));
    EXPECT_EQ(Count(img, b, is_green), 0);

    // Selected without the focus: the cell's own colours, or button face when asked to.
    list.clearFocus();
    ASSERT_TRUE(list.SetSelectionMark(1));
    ASSERT_FALSE(list.hasFocus());
    // Selected without focus, the cell keeps its base colour until SetShowSelectionAlways asks for
    // the button colour.
    EXPECT_EQ(Shot().pixelColor(b.x() + 1, b.y() + 1), base);
    list.SetShowSelectionAlways(true);
    EXPECT_EQ(Shot().pixelColor(b.x() + 1, b.y() + 1), button);
}

TEST_F(XListCtrl, AComboCellOpensItsListOnTheSelectedRowAndCommitsAChoice)
{
    ASSERT_EQ(list.InsertItem(0, "X:\\a"), 0);
    // The choices are sorted, so the cell shows fast, the first of fast, medium and slow.
    ASSERT_TRUE(list.SetComboBox(0, 1, true, { "slow", "fast", "medium" }, 5, 0, true));
    EXPECT_TRUE(list.IsComboCell(0, 1));
    EXPECT_EQ(list.GetItemText(0, 1), "fast") << "sorted: the first choice is fast";
    const QRect cell = CellRect(0, 1);
    // arrow is a point in the drop-down button square at the cell's right end, one row height
    // wide.
    const QPoint arrow(cell.right() - cell.height() / 2, cell.center().y());

    // Not selected: the cell is text, a click selects the row only.
    const QPoint in_button(cell.right() - cell.height() + 2, cell.y() + 2);
    // While the row is not selected, no button is drawn: the button area shows base.
    EXPECT_EQ(Shot().pixelColor(in_button), base);
    // A click on the button area of an unselected row only selects it; no drop-down opens.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, arrow);
    QTest::qWait(200);
    EXPECT_EQ(list.OpenDropDown(), nullptr);
    ASSERT_EQ(list.GetSelectionMark(), 0);
    // The rest of the selected row is highlight, the button is not (the style tints the current
    // row with its focus frame, so colours are compared loosely).
    auto near = [](QColor a, QColor b) {
        // Colours count as near when the sum of their channel differences is under 40.
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 40;
    };
    const QImage selected = Shot();
    // A point one button width plus 4 pixels left of the button is highlight; the button itself is
    // neither highlight nor base.
    EXPECT_TRUE(near(selected.pixelColor(in_button - QPoint(cell.height() + 4, 0)), highlight));
    EXPECT_FALSE(near(selected.pixelColor(in_button), highlight)) << "the drop-down button";
    EXPECT_FALSE(near(selected.pixelColor(in_button), base));

    QSignalSpy chosen(&list, &CXListCtrl::ComboSelection);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, arrow);
    // On a selected row the click opens the list only after a delay, so it is still null right
    // after.
    EXPECT_EQ(list.OpenDropDown(), nullptr) << "opens after 100 ms";
    ASSERT_TRUE(QTest::qWaitFor([&] { return list.OpenDropDown() != nullptr; }, 1000));
    auto* choices = qobject_cast<QListWidget*>(list.OpenDropDown());
    ASSERT_NE(choices, nullptr);
    ASSERT_EQ(choices->count(), 3);
    // The drop-down holds the choices sorted, with the current choice, fast, marked.
    EXPECT_EQ(choices->item(1)->text(), "medium");
    EXPECT_EQ(choices->currentItem()->text(), "fast");
    // Clicking slow, item 2, emits ComboSelection with row 0 and column 1, sets the cell's text
    // and closes the drop-down.
    QTest::mouseClick(choices->viewport(), Qt::LeftButton, {}, choices->visualItemRect(choices->item(2)).center());
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.at(0).at(0).toInt(), 0);
    EXPECT_EQ(chosen.at(0).at(1).toInt(), 1);
    EXPECT_EQ(list.GetItemText(0, 1), "slow");
    EXPECT_TRUE(QTest::qWaitFor([&] { return list.OpenDropDown() == nullptr; }, 1000));

    // Turning the combo off makes the cell plain again.
    ASSERT_TRUE(list.SetComboBox(0, 1, false, {}));
    EXPECT_FALSE(list.IsComboCell(0, 1));
}

} // namespace
