#pragma once
// A push button drawn from pack bitmaps: a normal image, a pressed image while it is held down,
// and a mask whose black pixels lie outside the button (presses there do not reach it). Under the
// pointer the face is lightened; disabled, it is grey. The bitmaps are taken from the current pack
// at every paint, so a language switch shows at once.

#include "gui/skin/colorref.hpp"

#include <QAbstractButton>

class CxSkinButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit CxSkinButton(QWidget* parent = nullptr);

    void SetSkin(int normal, int pressed, int mask);
    void SetTextColor(COLORREF color);
    QColor TextColor() const { return text_color_; }
    // Keeps the text off the left end of the face, where a picture sits.
    void SetTextIndent(int pixels);
    // Where the text is centred: beside an indent's picture it keeps off the face's rounded right
    // end too.
    QRect TextArea() const;
    // The normal face's bitmap id; 0 before a skin was given (the button is then only its text).
    int NormalBitmap() const { return normal_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void changeEvent(QEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    bool hitButton(const QPoint& pos) const override;

private:
    void update_shape();

    int normal_ = 0;
    int pressed_ = 0;
    int mask_ = 0;
    int text_indent_ = 0;
    QColor text_color_ = Qt::black;
};
