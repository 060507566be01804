/*
 * Exercises the skinned controls on a host window of a single known colour, which shows through
 * wherever a control paints nothing. The SkinControls fixture owns the host and a spare line edit
 * that holds the focus, so focus-dependent painting can be checked both ways; BitCombo adds a
 * combo with distinct normal and focus colour pairs. Most checks grab the host or a control and
 * compare single pixels with pack bitmaps fetched by id, so results depend on the loaded pack's
 * bitmaps and on the exact geometry set before each grab.
 */
#include "gui/skin/bit_combo.hpp"
#include "gui/skin/bitmap_progress.hpp"
#include "gui/skin/icon_check.hpp"
#include "gui/skin/label.hpp"
#include "gui/skin/plain_edit.hpp"
#include "gui/skin/skin_button.hpp"
#include "gui/skin/skin_widgets.hpp"
#include "gui/skin/tests/pack_fixture.hpp"

#include <QLineEdit>
#include <QListView>
#include <QSignalSpy>
#include <QTest>

namespace {

// A window of one known colour: what a control leaves unpainted shows it.
const QColor backdrop(0xFF, 0x00, 0xFF);

// A top-level window that fills itself with backdrop; autoFillBackground is what makes the palette
// colour paint, so any control pixel left unpainted reads as backdrop.
class Host : public QWidget {
public:
    Host()
    {
        QPalette p = palette();
        p.setColor(QPalette::Window, backdrop);
        setPalette(p);
        setAutoFillBackground(true);
        // 400x200 leaves room for every control tested here and for the spare edit at (250, 150).
        resize(400, 200);
    }
};

class SkinControls : public WithPack {
protected:
    // Shows the host with the keyboard focus on a control of its own, away from the one tested.
    void show_host()
    {
        // The focus assertions hold only in the active window, so activation is awaited before the
        // focus moves.
        host_.show();
        host_.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&host_));
        elsewhere_->setFocus();
        ASSERT_TRUE(elsewhere_->hasFocus());
    }

    // A button with the OK/Cancel skin and a yellow text, a colour in no bitmap.
    CxSkinButton* yellow_text_button(QRect geometry, const QString& text)
    {
        auto* button = new CxSkinButton(&host_);
        button->setGeometry(geometry);
        // The pressing test shows the first bitmap as the resting face, the second while the
        // button is held, and the third as the click mask.
        button->SetSkin(305, 306, 307);
        // COLORREF is laid out 0x00BBGGRR, so 0x00FFFF is full red plus full green: yellow.
        button->SetTextColor(0x00FFFF);
        button->setText(text);
        return button;
    }
    // Counts pure-yellow pixels in a grab of the button; a count above zero means the caption was
    // drawn in its set colour.
    static int yellow_pixels(CxSkinButton& button)
    {
        const QImage image = button.grab().toImage();
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) n += image.pixelColor(x, y) == QColor(Qt::yellow);
        return n;
    }

    Host host_;
    // Built in a member initialiser, which runs after host_ because members initialise in
    // declaration order; host_ is its parent and deletes it.
    QLineEdit* elsewhere_ = [this] {
        auto* edit = new QLineEdit(&host_);
        edit->setGeometry(250, 150, 100, 20);
        return edit;
    }();
};

// ---- CBitComboBox ----

constexpr COLORREF red = 0x0000FF, green = 0x00FF00, blue = 0xFF0000, yellow = 0x00FFFF;

// Each test starts with a 200x22 combo at (10, 10), already shown with the focus elsewhere; the
// pixel checks show that the first colour of each pair is the text area's fill.
class BitCombo : public SkinControls {
protected:
    void SetUp() override
    {
        SkinControls::SetUp();
        combo_ = new CBitComboBox(&host_);
        combo_->setGeometry(10, 10, 200, 22);
        combo_->SetNormalColors(red, blue);
        combo_->SetFocusColors(green, yellow);
        show_host();
    }
    // Grabs the host and reads a point given in the combo's own coordinates.
    QRgb at(int x, int y) { return host_.grab().toImage().pixel(combo_->pos() + QPoint(x, y)); }

    CBitComboBox* combo_ = nullptr;
};

TEST_F(BitCombo, PaintsPiecesAroundTheTextArea)
{
    // skin_combo applies the dialogs' look, colours included, so the test sets its normal colours
    // again afterwards.
    skin_combo(combo_);
    combo_->SetNormalColors(red, blue);
    const int left = lang::bitmap(197).width(), right = lang::bitmap(198).width();
    // The text area lies between the left and right pieces and keeps 3 pixels free at the top and
    // bottom: 22 - 3 - 3 = 16 rows, from row 3.
    EXPECT_EQ(combo_->text_area(), QRect(left, 3, 200 - left - right, 22 - 3 - 3));
    EXPECT_EQ(combo_->text_area().center().y(), combo_->rect().center().y()) << "the text sits in the middle";

    EXPECT_EQ(at(0, 10), pixel_of(197, { 0, 10 }));
    EXPECT_EQ(at(200 - right + 9, 1), pixel_of(198, { 9, 1 }));
    // Column 100 lies in the stretched middle piece, which is compared with the piece at the same
    // row.
    EXPECT_EQ(at(100, 0), pixel_of(196, { 0, 0 }));   // the middle piece, stretched
    EXPECT_EQ(at(100, 20), pixel_of(196, { 0, 20 }));
    EXPECT_EQ(QColor(at(100, 6)), from_colorref(red)); // text area, normal colours
}

TEST_F(BitCombo, WithoutBitmapsPaintsOnlyItsTextArea)
{
    combo_->addItem(QStringLiteral("x"));
    const QRect area = combo_->text_area();
    // Without bitmaps the pieces have no width, so the area spans the full 200 columns, still rows
    // 3 to 18.
    EXPECT_EQ(area, QRect(0, 3, 200, 16));
    EXPECT_EQ(QColor(at(1, 1)), backdrop);
    EXPECT_EQ(QColor(at(150, 20)), backdrop);
    EXPECT_EQ(QColor(at(150, 3)), from_colorref(red));
    EXPECT_EQ(QColor(at(150, 18)), from_colorref(red));
    // Row 19 is the first row below the 16-row area (3 + 16), so the backdrop shows again.
    EXPECT_EQ(QColor(at(150, 19)), backdrop);
}

TEST_F(BitCombo, FocusedComboUsesTheFocusColours)
{
    skin_combo(combo_);
    combo_->SetNormalColors(red, blue);
    combo_->SetFocusColors(green, yellow);
    // Focus on the combo switches the fill to green from the focus pair; moving the focus to the
    // spare edit brings red back.
    combo_->setFocus();
    ASSERT_TRUE(combo_->hasFocus());
    EXPECT_EQ(QColor(at(150, 6)), from_colorref(green));
    elsewhere_->setFocus();
    ASSERT_FALSE(combo_->hasFocus());
    EXPECT_EQ(QColor(at(150, 6)), from_colorref(red));
}

// A text wider than the area ends with an ellipsis inside it and never runs over the right piece.
TEST_F(BitCombo, LongTextIsCutWithAnEllipsis)
{
    skin_combo(combo_);
    combo_->SetNormalColors(red, blue);
    // 200 W characters are far wider than the 200-pixel combo, so the text has to be cut.
    combo_->addItem(QString(200, u'W'));
    const QImage image = host_.grab().toImage();
    const QRect area = combo_->text_area().translated(combo_->pos());
    const int right = lang::bitmap(198).width();
    // Every pixel of the right piece must be exactly the bitmap's, untouched by text.
    for (int y = 0; y < 22; ++y)
        for (int x = 0; x < right; ++x)
            ASSERT_EQ(image.pixel(combo_->x() + 200 - right + x, combo_->y() + y), pixel_of(198, { x, y })) << x << "," << y;
    // Text colour reaches near the end of the area (the dots), so the text was not just clipped off early.
    bool text_near_end = false;
    // Any non-red pixel in the area's last 20 columns means text or dots were drawn that far
    // right.
    for (int x = area.right() - 20; x <= area.right(); ++x)
        for (int y = area.top(); y <= area.bottom(); ++y)
            text_near_end |= QColor(image.pixel(x, y)) != from_colorref(red);
    EXPECT_TRUE(text_near_end);
    // The elision is recomputed the same way to confirm that it ends in U+2026, the single
    // ellipsis character.
    const QString shown = combo_->fontMetrics().elidedText(combo_->currentText(), Qt::ElideRight, area.width());
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
}

TEST_F(BitCombo, EmptyListPaintsBackgroundAndBordersOnly)
{
    skin_combo(combo_);
    combo_->SetNormalColors(red, blue);
    // An empty combo opens no list of its own accord, so its list window is shown directly.
    QWidget* popup = combo_->view()->window();
    popup->resize(200, 60);
    popup->show();
    QWidget* list = combo_->view()->viewport();
    // Makes sure the list is tall enough for a middle row clear of its top and bottom borders.
    ASSERT_GT(list->height(), 20);
    const QImage image = list->grab().toImage();
    const QPoint middle = list->rect().center();
    EXPECT_EQ(QColor(image.pixel(middle)), from_colorref(red));
    // The left, right, top and bottom borders are compared with pieces 201, 202, 199 and 200 at a
    // point inside each piece.
    EXPECT_EQ(image.pixel(0, middle.y()), pixel_of(201, { 0, 4 }));
    EXPECT_EQ(image.pixel(list->width() - 1, middle.y()), pixel_of(202, { 0, 4 }));
    EXPECT_EQ(image.pixel(middle.x(), 0), pixel_of(199, { 4, 0 }));
    EXPECT_EQ(image.pixel(middle.x(), list->height() - 1), pixel_of(200, { 4, 0 }));
    popup->hide();
}

// The open list's current item in the focus pair, the others in the normal pair: with colours of
// its own, and with the dialogs' skin (white on blue for the current item).
TEST_F(BitCombo, ListItemsUseFocusColoursForTheHighlightedOne)
{
    combo_->addItems({ QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C") });
    // The first pass uses the test's own colour pairs and the second only skin_combo's look;
    // skin_combo runs on each pass, so the second pass starts from the skin's colours.
    for (bool own : { true, false }) {
        skin_combo(combo_);
        if (own) {
            combo_->SetNormalColors(red, blue);
            combo_->SetFocusColors(green, yellow);
        }
        combo_->setCurrentIndex(1);
        combo_->showPopup();
        QListView* view = qobject_cast<QListView*>(combo_->view());
        ASSERT_NE(view, nullptr);
        // Makes row 1 current in the view itself; this is the row whose highlight colour is
        // checked.
        view->setCurrentIndex(combo_->model()->index(1, 0));
        const QImage image = view->viewport()->grab().toImage();
        const QRect first = view->visualRect(combo_->model()->index(0, 0));
        const QRect second = view->visualRect(combo_->model()->index(1, 0));
        // Ten pixels in from the right end of a one-letter row is fill, not glyph.
        const int x = first.right() - 10; // clear of the text
        EXPECT_EQ(QColor(image.pixel(x, first.center().y())), own ? from_colorref(red) : QColor(Qt::white));
        EXPECT_EQ(QColor(image.pixel(x, second.center().y())), own ? from_colorref(green) : from_colorref(combo_highlight));
        combo_->hidePopup();
    }
    // After the skin-only pass, the focus text colour is the skin's white.
    EXPECT_EQ(combo_->look().focus_text, QColor(Qt::white));
}

// A short list opens as tall as a few rows, its room below the items in the list's background.
TEST_F(BitCombo, AShortListOpensAFewRowsTall)
{
    skin_combo(combo_);
    combo_->addItem(QStringLiteral("Q:"));
    combo_->showPopup();
    QListView* view = qobject_cast<QListView*>(combo_->view());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
    const int row = view->visualRect(combo_->model()->index(0, 0)).height();
    ASSERT_GT(row, 0);
    // Even with one item, the viewport must be at least min_list_rows rows tall.
    EXPECT_GE(view->viewport()->height(), row * CBitComboBox::min_list_rows);
    const QImage image = view->viewport()->grab().toImage();
    // y = row * 2 + row / 2 lies in the empty room below the single item, which must be white.
    EXPECT_EQ(QColor(image.pixel(image.width() / 2, row * 2 + row / 2)), QColor(Qt::white));
    combo_->hidePopup();
}

// ---- VARAriz ----

TEST_F(SkinControls, TemplatesMayNameThePlainEditAndItTakesTypedText)
{
    // create_skin_widget is the factory that dialog templates go through; the cast checks that it
    // made a VARAriz with the host as parent.
    auto* edit = dynamic_cast<VARAriz*>(create_skin_widget(QStringLiteral("VARAriz"), &host_));
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->parentWidget(), &host_);
    edit->setGeometry(20, 20, 120, 24);
    show_host();
    edit->setFocus();
    // Eleven characters are typed and one is removed by Backspace, leaving ten.
    QTest::keyClicks(edit, QStringLiteral("ftp.example"));
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_EQ(edit->text(), QStringLiteral("ftp.exampl"));
    // One extra letter makes an unknown class name, so the factory returns nullptr.
    EXPECT_EQ(create_skin_widget(QStringLiteral("VARArizz"), &host_), nullptr);
}

// ---- CxSkinButton ----

TEST_F(SkinControls, SkinButtonShowsPressedImageWhileHeldAndClicksOnlyInsideItsMask)
{
    auto* button = new CxSkinButton(&host_);
    button->setGeometry(20, 20, 72, 24);
    button->SetSkin(305, 306, 307);
    show_host();
    QSignalSpy clicked(button, &QAbstractButton::clicked);
    // The centre of the 72x24 button; the pack bitmaps are compared at the same point.
    const QPoint centre(36, 12);
    auto shown = [&] { return host_.grab().toImage().pixel(button->pos() + centre); };

    EXPECT_EQ(shown(), pixel_of(305, centre));
    // While the button is held the second bitmap shows; the release brings the first back and
    // emits exactly one click.
    QTest::mousePress(button, Qt::LeftButton, {}, centre);
    EXPECT_EQ(shown(), pixel_of(306, centre));
    QTest::mouseRelease(button, Qt::LeftButton, {}, centre);
    EXPECT_EQ(shown(), pixel_of(305, centre));
    EXPECT_EQ(clicked.count(), 1);

    // The mask's corner is black: outside the button (QTest takes (0, 0) for "the centre").
    const QPoint corner(1, 0);
    ASSERT_EQ(QColor(pixel_of(307, corner)), QColor(Qt::black));
    // A click where the mask is black must not count, and the backdrop must show there because the
    // button is cut to its shape.
    QTest::mouseClick(button, Qt::LeftButton, {}, corner);
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(QColor(host_.grab().toImage().pixel(button->pos() + corner)), backdrop);
}

TEST_F(SkinControls, SkinButtonDrawsItsTextInItsColour)
{
    CxSkinButton* button = yellow_text_button(QRect(20, 20, 72, 24), QStringLiteral("OK"));
    show_host();
    EXPECT_GT(yellow_pixels(*button), 0);
}

// Pixels inside the button's shape whose colour is not a grey.
int tinted_pixels(CxSkinButton& button)
{
    const QImage image = button.grab().toImage();
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // A pixel counts only when it lies inside the button's mask and its three channels are
            // not all equal.
            n += button.mask().contains(QPoint(x, y)) && (c.red() != c.green() || c.green() != c.blue());
        }
    return n;
}

// Under the pointer the face is lighter; disabled, the face is grey, the text dark grey with a tint,
// and it takes no clicks; enabled again it is as before.
TEST_F(SkinControls, SkinButtonShowsHoverAndDisabledStates)
{
    CxSkinButton* button = yellow_text_button(QRect(20, 20, 72, 24), QStringLiteral("OK"));
    show_host();
    const QPoint face(6, 4); // clear of the text
    const QImage normal = button->grab().toImage();
    ASSERT_EQ(normal.pixel(face), pixel_of(305, face));

    // WA_UnderMouse is set by hand to get the hover look without a real pointer; clearing it must
    // give back the exact normal image.
    button->setAttribute(Qt::WA_UnderMouse, true);
    EXPECT_GT(QColor(button->grab().toImage().pixel(face)).lightness(), QColor(normal.pixel(face)).lightness());
    button->setAttribute(Qt::WA_UnderMouse, false);
    EXPECT_EQ(button->grab().toImage(), normal);

    QSignalSpy clicked(button, &QAbstractButton::clicked);
    button->setEnabled(false);
    EXPECT_EQ(yellow_pixels(*button), 0) << "the text in its enabled colour";
    EXPECT_GT(tinted_pixels(*button), 0) << "the disabled text keeps a tint of its colour";
    // With the caption gone, any tint left would come from the face, so a count of zero shows the
    // face itself is grey.
    button->setText({});
    EXPECT_EQ(tinted_pixels(*button), 0) << "a disabled face is grey";
    // A disabled button must emit no click.
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    EXPECT_EQ(clicked.count(), 0);
    button->setText(QStringLiteral("OK"));
    button->setEnabled(true);
    // Re-enabling with the same caption must give back the normal image pixel for pixel.
    EXPECT_EQ(button->grab().toImage(), normal);
}

// A text indent keeps the caption off the picture at the face's left end, and off its rounded
// right end.
TEST_F(SkinControls, SkinButtonTextIndentMovesTheCaptionRight)
{
    // A long caption on a 108x28 face, so both the indent and the right margin come into play.
    CxSkinButton* button = yellow_text_button(QRect(20, 20, 108, 28), QStringLiteral("Disconnect"));
    show_host();
    const auto leftmost_text = [&] {
        const QImage image = button->grab().toImage();
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < image.height(); ++y)
                if (image.pixelColor(x, y) == QColor(Qt::yellow)) return x;
        return -1;
    };
    const int plain = leftmost_text();
    ASSERT_GE(plain, 0);
    button->SetTextIndent(26);
    // The text area starts at the indent and keeps 5 pixels clear on the right: width 108 - 26 - 5
    // = 77.
    EXPECT_EQ(button->TextArea(), QRect(26, 0, 108 - 26 - 5, 28));
    const int indented = leftmost_text();
    EXPECT_GE(indented, 26);
    EXPECT_GT(indented, plain);
    const QImage image = button->grab().toImage();
    int rightmost = -1;
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (image.pixelColor(x, y) == QColor(Qt::yellow)) rightmost = x;
    // The last yellow column must stay left of x 103, where the kept right margin begins.
    EXPECT_LT(rightmost, 108 - 5);
}

// ---- CButtonST ----

TEST_F(SkinControls, IconCheckShowsInIconWhenCheckedAndLeavesTheRestTransparent)
{
    auto* check = new CButtonST(&host_);
    check->setGeometry(10, 10, 120, 20);
    // The test shows the first icon when checked and the second when unchecked.
    check->SetIcon(280, 281);
    show_host();
    const QPixmap in = lang::icon(280).pixmap(16, 16), out = lang::icon(281).pixmap(16, 16);
    const QPoint probe(8, 8); // inside the icon, where the two differ
    ASSERT_NE(in.toImage().pixel(probe), out.toImage().pixel(probe));
    auto shown = [&](QPoint at) { return host_.grab().toImage().pixel(check->pos() + at); };
    // A 16-pixel icon in a 20-pixel-high control sits at the left and is centred vertically: y =
    // (20 - 16) / 2 = 2.
    const QPoint icon_at(0, (20 - 16) / 2);

    EXPECT_EQ(check->GetCheck(), 0);
    EXPECT_EQ(shown(icon_at + probe), out.toImage().pixel(probe));
    // A click on the icon toggles the check from 0 to 1.
    QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(8, 10));
    EXPECT_EQ(check->GetCheck(), 1);
    EXPECT_EQ(shown(icon_at + probe), in.toImage().pixel(probe));
    check->SetCheck(0);
    EXPECT_FALSE(check->isChecked());
    // Near the top at the far right, clear of the icon, the host's backdrop shows through.
    EXPECT_EQ(QColor(shown({ 110, 2 })), backdrop);
}

// ---- CLabel ----

TEST_F(SkinControls, LabelFillsItsBackgroundUnlessTransparent)
{
    auto* label = new CLabel(&host_);
    label->setGeometry(10, 10, 100, 20);
    label->SetBkColor(green);
    show_host();
    auto corner = [&] { return QColor(host_.grab().toImage().pixel(label->pos() + QPoint(95, 2))); };
    // The label has no text, so (95, 2) reads only its fill.
    EXPECT_EQ(corner(), from_colorref(green));
    // A transparent label paints no fill, so the backdrop shows.
    label->SetTransparent(true);
    EXPECT_EQ(corner(), backdrop);
    label->SetTextColor(blue);
    // The text colour is expected in the palette's WindowText role.
    EXPECT_EQ(label->palette().color(QPalette::WindowText), from_colorref(blue));
}

// ---- CProgressCtrlST ----

TEST_F(SkinControls, ProgressBarSplitsBetweenFilledAndEmptyBitmaps)
{
    // Solid pixmaps make the colour of any column tell which bitmap was painted there.
    QPixmap filled(10, 10), empty(10, 10);
    filled.fill(Qt::green);
    empty.fill(Qt::gray);
    auto* bar = new CProgressCtrlST(&host_);
    bar->setGeometry(0, 0, 200, 10);
    bar->SetBitmap(filled);
    bar->SetEmptyBitmap(empty);
    show_host();
    struct step {
        int value, filled_width;
    };
    bar->setRange(0, 100);
    // The filled width is the value's share of the range times 200 pixels: 37 of 100 gives 74, 50
    // gives 100.
    for (const step s : { step { 0, 0 }, step { 37, 74 }, step { 50, 100 }, step { 100, 200 } }) {
        bar->setValue(s.value);
        ASSERT_EQ(bar->filled_width(), s.filled_width) << s.value;
        const QImage image = bar->grab().toImage();
        // The last filled column must be green and the first column past it grey; each check is
        // skipped at 0 or 200, where that column does not exist.
        if (s.filled_width > 0) {
            EXPECT_EQ(QColor(image.pixel(s.filled_width - 1, 5)), QColor(Qt::green)) << s.value;
        }
        if (s.filled_width < 200) {
            EXPECT_EQ(QColor(image.pixel(s.filled_width, 5)), QColor(Qt::gray)) << s.value;
        }
    }
    // An empty range (0, 0) must give a filled width of zero.
    bar->setRange(0, 0);
    EXPECT_EQ(bar->filled_width(), 0);
}

} // namespace
