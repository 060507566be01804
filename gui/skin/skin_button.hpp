#pragma once
// A push button drawn from pack bitmaps: a normal image, a pressed image while it is held down,
// and a mask whose black pixels lie outside the button (presses there do not reach it). The
// bitmaps are taken from the current pack at every paint, so a language switch shows at once.

#include "gui/skin/colorref.hpp"

#include <QAbstractButton>

class CxSkinButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit CxSkinButton(QWidget* parent = nullptr);

    void SetSkin(int normal, int pressed, int mask);
    void SetTextColor(COLORREF color);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    bool hitButton(const QPoint& pos) const override;

private:
    void update_shape();

    int normal_ = 0;
    int pressed_ = 0;
    int mask_ = 0;
    QColor text_color_ = Qt::black;
};
