#include "gui/skin/skin_button.hpp"

#include "desktop/lang_pack.hpp"

#include <QBitmap>
#include <QEnterEvent>
#include <QPainter>

namespace {

// The mask scaled to the button, as the region of its pixels that are not black; empty when
// there is no mask.
QRegion shape(int mask_id, QSize size)
{
    const QPixmap mask = lang::bitmap(mask_id);
    if (mask.isNull() || size.isEmpty()) return {};
    const QImage image = mask.toImage().scaled(size);
    // Black becomes the clear colour of the bitmap, everything else the set one.
    return QRegion(QBitmap::fromImage(image.createMaskFromColor(qRgb(0, 0, 0), Qt::MaskInColor)));
}

const QColor hover_tint(255, 255, 255, 56);

// The picture in grey, lighter and with its transparency kept.
QPixmap greyed(const QPixmap& pixmap)
{
    QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int grey = 128 + qGray(line[x]) / 2;
            line[x] = qRgba(grey, grey, grey, qAlpha(line[x]));
        }
    }
    return QPixmap::fromImage(image);
}

// A quarter of the text colour over dark grey: it keeps a tint of its colour and, unlike a light
// text, still reads on the light grey of a disabled face.
QColor disabled_text(QColor color)
{
    return QColor((color.red() + 3 * 64) / 4, (color.green() + 3 * 64) / 4, (color.blue() + 3 * 64) / 4);
}

} // namespace

CxSkinButton::CxSkinButton(QWidget* parent) : QAbstractButton(parent) {}

void CxSkinButton::SetSkin(int normal, int pressed, int mask)
{
    normal_ = normal;
    pressed_ = pressed;
    mask_ = mask;
    update_shape();
    update();
}

void CxSkinButton::SetTextColor(COLORREF color)
{
    text_color_ = from_colorref(color);
    update();
}

QSize CxSkinButton::sizeHint() const
{
    const QPixmap normal = lang::bitmap(normal_);
    return normal.isNull() ? QSize(75, 23) : normal.size();
}

void CxSkinButton::SetTextIndent(int pixels)
{
    text_indent_ = pixels;
    update();
}

void CxSkinButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const bool enabled = isEnabled();
    QPixmap image = lang::bitmap(enabled && isDown() ? pressed_ : normal_);
    // A disabled button shows its face in grey; the pointer over an enabled one lightens it.
    if (!enabled && !image.isNull()) image = greyed(image);
    if (!image.isNull()) painter.drawPixmap(rect(), image);
    if (enabled && underMouse() && !isDown() && !image.isNull()) painter.fillRect(rect(), hover_tint);
    if (text().isEmpty()) return;
    painter.setPen(enabled ? text_color_ : disabled_text(text_color_));
    painter.setFont(font());
    // The text follows the pressed face down by one pixel.
    QRect area = TextArea();
    if (isDown()) area.translate(1, 1);
    painter.drawText(area, Qt::AlignCenter | Qt::TextSingleLine, text());
}

QRect CxSkinButton::TextArea() const
{
    // The command faces' right ends are rounded: text running to the edge looks cut.
    constexpr int end_room = 5;
    return rect().adjusted(text_indent_, 0, text_indent_ ? -end_room : 0, 0);
}

void CxSkinButton::enterEvent(QEnterEvent* event)
{
    QAbstractButton::enterEvent(event);
    update();
}

void CxSkinButton::leaveEvent(QEvent* event)
{
    QAbstractButton::leaveEvent(event);
    update();
}

void CxSkinButton::changeEvent(QEvent* event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) update();
}

void CxSkinButton::resizeEvent(QResizeEvent* event)
{
    QAbstractButton::resizeEvent(event);
    update_shape();
}

bool CxSkinButton::hitButton(const QPoint& pos) const
{
    if (!rect().contains(pos)) return false;
    const QRegion inside = shape(mask_, size());
    return inside.isEmpty() || inside.contains(pos);
}

void CxSkinButton::update_shape()
{
    const QRegion inside = shape(mask_, size());
    if (inside.isEmpty())
        clearMask();
    else
        setMask(inside);
}
