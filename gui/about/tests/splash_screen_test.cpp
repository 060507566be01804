/*
 * Checks the start-up splash. ShowStartupSplash gives null when starting in the tray or when the
 * pack lacks its bitmap, and otherwise gives a CSplashScreenFx whose shape, size and place come
 * from bitmap 169, with the version text drawn at its bottom right. Other tests build a
 * CSplashScreenFx directly to check how its dt_ format bits become a Qt alignment, how its
 * progress bar child is made, and that WaitForClickOrKey returns only for the right input.
 */
#include "gui/about/splash_screen.hpp"
#include "gui/skin/tests/pack_fixture.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTest>
#include <QTimer>

namespace {

class Splash : public WithPack {
protected:
    // Parent passed to ShowStartupSplash; its children show whether a splash was made.
    QWidget main_window_;
};

TEST_F(Splash, StartInTheTrayShowsNone)
{
    EXPECT_EQ(ShowStartupSplash(&main_window_, QStringLiteral("1, 0"), true), nullptr);
    EXPECT_TRUE(main_window_.findChildren<CSplashScreenFx*>().isEmpty());
}

TEST_F(Splash, TakesTheBitmapsShapeSizeAndPlaceAndDrawsTheText)
{
    // QPointer turns null when the splash is deleted, which is how the fade-out is detected below.
    QPointer<CSplashScreenFx> splash = ShowStartupSplash(&main_window_, QStringLiteral("WWWW 1, 0, 0, 1"), false);
    ASSERT_NE(splash, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(splash.data()));
    const QPixmap bitmap = lang::bitmap(169);
    EXPECT_EQ(splash->size(), bitmap.size());
    // The splash is centred on the primary screen's available area.
    EXPECT_EQ(splash->geometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());
    // The text rectangle is the bitmap less 5 pixels on the right and bottom, e.g. a 400x300
    // bitmap gives QRect(0, 0, 395, 295).
    EXPECT_EQ(splash->GetTextRect(), QRect(0, 0, bitmap.width() - 5, bitmap.height() - 5));
    EXPECT_EQ(splash->text_color(), QColor(0x40, 0x40, 0xFF));
    EXPECT_EQ(splash->text_alignment(), Qt::AlignRight | Qt::AlignBottom);

    // The cut-out colour lies outside the window's shape.
    const QImage art = bitmap.toImage();
    // The corner pixel has the cut-out colour (12, 41, 80), the same values SetBitmap receives
    // below, so the mask must leave that point out.
    ASSERT_EQ(art.pixelColor(0, 0), QColor(12, 41, 80));
    EXPECT_FALSE(splash->mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(splash->mask().contains(splash->rect().center()));

    // The text sits at the bottom right of the text rectangle, in its colour.
    const QImage shown = splash->grab().toImage();
    const QRect text = splash->GetTextRect();
    int text_pixels = 0;
    // Scans the 61x21 block at the bottom-right corner of the text rectangle for at least one
    // pixel in the text colour.
    for (int y = text.bottom() - 20; y <= text.bottom(); ++y)
        for (int x = text.right() - 60; x <= text.right(); ++x)
            text_pixels += shown.pixelColor(x, y) == splash->text_color();
    EXPECT_GT(text_pixels, 0);
    int top_left_text = 0;
    // The top-left 120x30 block has none, so the text is not placed left or top.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 120; ++x) top_left_text += shown.pixelColor(x, y) == splash->text_color();
    EXPECT_EQ(top_left_text, 0);

    // Hiding fades it out and destroys it.
    splash->Hide();
    // The fade runs on the event loop, so the test waits up to 30 seconds for the splash to delete
    // itself.
    EXPECT_TRUE(QTest::qWaitFor([&] { return splash.isNull(); }, 30000));
}

TEST_F(Splash, TextFormatBitsPlaceTheText)
{
    using S = CSplashScreenFx;
    struct format_case {
        unsigned format;
        Qt::Alignment alignment;
    };
    for (const format_case c : {
             format_case { 0, Qt::AlignLeft | Qt::AlignTop },
             format_case { S::dt_center | S::dt_vcenter | S::dt_singleline, Qt::AlignHCenter | Qt::AlignVCenter },
             format_case { S::dt_right | S::dt_bottom | S::dt_singleline, Qt::AlignRight | Qt::AlignBottom },
             format_case { S::dt_right | S::dt_bottom, Qt::AlignRight | Qt::AlignTop }, // several lines: top
         }) {
        // A fresh splash per case, so an earlier format cannot carry over.
        S splash;
        splash.SetTextFormat(c.format);
        EXPECT_EQ(splash.text_alignment(), c.alignment) << c.format;
    }
}

TEST_F(Splash, MissingBitmapShowsNothing)
{
    CSplashScreenFx splash;
    // An id the pack has no bitmap for is refused.
    EXPECT_FALSE(splash.SetBitmap(99999, 12, 41, 80));
    // With no language loaded, ShowStartupSplash finds no bitmap and makes nothing.
    lang::unload_language();
    EXPECT_EQ(ShowStartupSplash(&main_window_, QStringLiteral("1"), false), nullptr);
}

TEST_F(Splash, ProgressBarAndWaitingForAPress)
{
    CSplashScreenFx splash;
    ASSERT_TRUE(splash.SetBitmap(169, 12, 41, 80));
    // The progress bar is made as a child named "c1" at exactly the given rectangle.
    CProgressCtrlST* bar = splash.CreateProgressBar(QRect(10, 200, 300, 12));
    EXPECT_EQ(splash.findChild<CProgressCtrlST*>(QStringLiteral("c1")), bar);
    EXPECT_EQ(bar->geometry(), QRect(10, 200, 300, 12));

    splash.show();
    int posted = 0;
    // A release or a right-button press does not end the wait; the key press does.
    QTimer::singleShot(10, &splash, [&] {
        QTest::mouseRelease(&splash, Qt::LeftButton, {}, QPoint(50, 50));
        QTest::mousePress(&splash, Qt::RightButton, {}, QPoint(50, 50));
        posted = 2;
        QTimer::singleShot(10, &splash, [&] {
            // posted only reaches 3 once the key is on its way, so 3 afterwards proves the wait
            // outlasted the mouse events.
            posted = 3;
            QTest::keyClick(&splash, Qt::Key_Space);
        });
    });
    // Runs events until an accepted press, which only the space key gives here.
    splash.WaitForClickOrKey();
    EXPECT_EQ(posted, 3);
}

} // namespace
