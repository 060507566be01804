/*
 * Paints an optional solid background, then lets QLabel draw the text; the background starts as
 * the palette's window colour.
 */
#include "gui/skin/label.hpp"

#include <QPainter>

CLabel::CLabel(QWidget* parent) : QLabel(parent), background_(palette().color(QPalette::Window)) {}

void CLabel::SetTransparent(bool on)
{
    transparent_ = on;
    update();
}

void CLabel::SetTextColor(COLORREF color)
{
    QPalette p = palette();
    p.setColor(QPalette::WindowText, from_colorref(color));
    setPalette(p);
}

void CLabel::SetBkColor(COLORREF color)
{
    background_ = from_colorref(color);
    update();
}

void CLabel::paintEvent(QPaintEvent* event)
{
    // The temporary painter ends with this statement, before QLabel opens its own.
    if (!transparent_) QPainter(this).fillRect(rect(), background_);
    QLabel::paintEvent(event);
}
