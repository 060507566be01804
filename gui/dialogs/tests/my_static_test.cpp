#include "gui/dialogs/my_static.hpp"

#include <gtest/gtest.h>

#include <QImage>

namespace {

bool near(QColor a, QColor b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
        std::abs(a.blue() - b.blue()) <= tolerance;
}

// Rendered over black, so a pixel no band covers stays black.
QImage render(int mode)
{
    CMyStatic control;
    control.resize(60, 30);
    control.SetMode(mode);
    QImage image(control.size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    control.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST(MyStatic, ModesChooseTheBands)
{
    const QColor outer = from_colorref(CMyStatic::default_outer);
    const QColor black(Qt::black);
    struct Case {
        int mode;
        bool top_bottom, left_right;
    };
    const Case cases[] = {{2, true, true}, {1, true, false}, {0, false, true}};
    for (const Case& c : cases) {
        const QImage image = render(c.mode);
        // Middle of the top, bottom, left and right edges.
        EXPECT_EQ(image.pixelColor(30, 0) != black, c.top_bottom) << c.mode;
        EXPECT_EQ(image.pixelColor(30, 29) != black, c.top_bottom) << c.mode;
        EXPECT_EQ(image.pixelColor(0, 15) != black, c.left_right) << c.mode;
        EXPECT_EQ(image.pixelColor(59, 15) != black, c.left_right) << c.mode;
        EXPECT_EQ(image.pixelColor(30, 15), black) << c.mode; // the inside is never painted
        EXPECT_TRUE(near(image.pixelColor(0, 0), outer, 8)) << c.mode; // corners take the outer colour
    }
}

TEST(MyStatic, BandsShadeFromTheCornersToTheirCentre)
{
    const QImage image = render(1);
    const QColor inner = from_colorref(CMyStatic::default_inner);
    const QColor outer = from_colorref(CMyStatic::default_outer);
    // The top band's centre row: the middle is nearly the inner colour, the ends the outer one.
    EXPECT_TRUE(near(image.pixelColor(30, 1), inner, 8));
    // Along the band the colour moves steadily from the outer towards the inner one.
    EXPECT_TRUE(near(image.pixelColor(0, 1), outer, 20));
    int last = image.pixelColor(0, 1).green();
    for (int x = 1; x <= 30; ++x) {
        const int green = image.pixelColor(x, 1).green();
        EXPECT_GE(green, last) << x;
        last = green;
    }
}

} // namespace
