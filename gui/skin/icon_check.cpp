/*
 * Draws a checkable button as its in or out pack icon followed by its text, with no background
 * fill.
 */
#include "gui/skin/icon_check.hpp"

#include "desktop/lang_pack.hpp"

#include <QPainter>

namespace {
constexpr int text_gap = 4;
}

CButtonST::CButtonST(QWidget* parent) : QAbstractButton(parent)
{
    setCheckable(true);
}

void CButtonST::SetIcon(int in, int out)
{
    in_ = in;
    out_ = out;
    update();
}

QSize CButtonST::sizeHint() const
{
    // The hint assumes the out icon at 16×16, plus the gap and the text width, at the taller of
    // icon and font.
    const QPixmap out = lang::icon(out_).pixmap(16, 16);
    const int text_width = fontMetrics().horizontalAdvance(text());
    return { out.width() + text_gap + text_width, std::max(out.height(), fontMetrics().height()) };
}

void CButtonST::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QIcon icon = lang::icon(isChecked() ? in_ : out_);
    int x = 0;
    if (!icon.isNull()) {
        // The icon's first listed size is used, or 16×16 when it lists none.
        const QSize size = icon.availableSizes().value(0, QSize(16, 16));
        const QPixmap pixmap = icon.pixmap(size);
        painter.drawPixmap(0, (height() - pixmap.height()) / 2, pixmap);
        // Without an icon the text starts at the left edge.
        x = pixmap.width() + text_gap;
    }
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}
