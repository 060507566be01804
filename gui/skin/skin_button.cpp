#include "gui/skin/skin_button.hpp"

#include "gui/lang/lang_pack.hpp"

#include <QBitmap>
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

void CxSkinButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QPixmap image = lang::bitmap(isDown() ? pressed_ : normal_);
    if (!image.isNull()) painter.drawPixmap(rect(), image);
    if (text().isEmpty()) return;
    painter.setPen(text_color_);
    painter.setFont(font());
    // The text follows the pressed face down by one pixel.
    const QRect area = isDown() ? rect().translated(1, 1) : rect();
    painter.drawText(area, Qt::AlignCenter | Qt::TextSingleLine, text());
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
