/*
 * Paints a progress bar as two bitmaps split at filled_width(): the empty one right of the split,
 * the filled one left of it.
 */
#include "gui/skin/bitmap_progress.hpp"

#include <QPainter>

CProgressCtrlST::CProgressCtrlST(QWidget* parent) : QProgressBar(parent)
{
    setTextVisible(false);
}

void CProgressCtrlST::SetBitmap(const QPixmap& filled)
{
    filled_ = filled;
    update();
}

void CProgressCtrlST::SetEmptyBitmap(const QPixmap& empty)
{
    empty_ = empty;
    update();
}

int CProgressCtrlST::filled_width() const
{
    // Computed in long long so that max − min cannot overflow. For example, range 0–200, value 50
    // and width 120 give 50·120/200 = 30; out-of-range values are clamped.
    const long long span = static_cast<long long>(maximum()) - minimum();
    if (span <= 0) return 0;
    const long long done = std::clamp(static_cast<long long>(value()) - minimum(), 0LL, span);
    return static_cast<int>(done * width() / span);
}

void CProgressCtrlST::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const int split = filled_width();
    if (!empty_.isNull()) {
        painter.save();
        painter.setClipRect(QRect(split, 0, width() - split, height()));
        painter.drawPixmap(rect(), empty_);
        painter.restore();
    }
    if (!filled_.isNull() && split > 0) {
        painter.setClipRect(QRect(0, 0, split, height()));
        painter.drawPixmap(rect(), filled_);
    }
}
