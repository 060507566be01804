/*
 * Paints CMyStatic's edge bands into a fresh transparent image on each paint, then draws that
 * image. paint_band sets every pixel of a band from its barycentric weight in the triangle of the
 * band that contains it.
 */
#include "gui/dialogs/my_static.hpp"

#include <QPainter>

#include <cmath>

namespace {

// Twice the signed area of triangle a, b, p; its sign tells which side of line ab p lies on.
double cross(QPointF a, QPointF b, QPointF p) { return (b.x() - a.x()) * (p.y() - a.y()) - (b.y() - a.y()) * (p.x() - a.x()); }

// One band as four triangles fanned from its centre to its corners: the centre takes the inner
// colour, the corners the outer one, and every pixel the blend of the triangle it lies in.
void paint_band(QImage& image, QRect r, QColor outer, QColor inner)
{
    const QPointF corners[4] = {r.topLeft(), QPointF(r.right() + 1, r.top()), QPointF(r.right() + 1, r.bottom() + 1),
        QPointF(r.left(), r.bottom() + 1)};
    const QPointF centre = QRectF(r).center();
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QPointF p(x + 0.5, y + 0.5);
            double weight = 0; // of the centre
            for (int i = 0; i < 4; ++i) {
                const QPointF a = corners[i], b = corners[(i + 1) % 4];
                const double whole = cross(a, b, centre);
                if (whole == 0)
                    continue;
                const double wa = cross(b, centre, p) / whole, wb = cross(centre, a, p) / whole;
                // wc is the centre's coordinate: 1 at the centre and 0 on the band's outer edge
                // ab, so a pixel on that edge gets the outer colour.
                const double wc = cross(a, b, p) / whole;
                // The small tolerance lets pixels on a shared edge count in the first triangle
                // tried.
                if (wa >= -1e-9 && wb >= -1e-9 && wc >= -1e-9) {
                    weight = wc;
                    break;
                }
            }
            // For example, an outer channel of 0, an inner channel of 200 and weight 0.5 give 100.
            const auto mix = [&](int o, int in) { return static_cast<int>(std::lround(o + (in - o) * weight)); };
            image.setPixelColor(x, y, QColor(mix(outer.red(), inner.red()), mix(outer.green(), inner.green()),
                                          mix(outer.blue(), inner.blue())));
        }
}

} // namespace

CMyStatic::CMyStatic(QWidget* parent)
    : QWidget(parent), outer_(from_colorref(default_outer)), inner_(from_colorref(default_inner))
{
}

void CMyStatic::SetMode(int mode)
{
    mode_ = mode;
    update();
}

void CMyStatic::SetColors(COLORREF outer, COLORREF inner)
{
    outer_ = from_colorref(outer);
    inner_ = from_colorref(inner);
    update();
}

void CMyStatic::paintEvent(QPaintEvent*)
{
    const int w = width(), h = height();
    if (w <= 0 || h <= 0)
        return;
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    if (mode_ == 2 || mode_ == 1) {
        // Heights are clamped to h, so a control under 3 pixels tall gets one band covering it. In
        // mode 2 the side bands are painted later and overwrite the corners.
        paint_band(image, QRect(0, 0, w, std::min(band, h)), outer_, inner_);
        // max(0, ...) keeps the bottom band inside the image when h is under 3.
        paint_band(image, QRect(0, std::max(0, h - band), w, std::min(band, h)), outer_, inner_);
    }
    if (mode_ == 2 || mode_ == 0) {
        paint_band(image, QRect(0, 0, std::min(band, w), h), outer_, inner_);
        paint_band(image, QRect(std::max(0, w - band), 0, std::min(band, w), h), outer_, inner_);
    }
    QPainter(this).drawImage(0, 0, image);
}
