#pragma once
// CMyStatic: a static control that paints only gradient bands 3 pixels wide along its edges:
// mode 2 all four, mode 1 top and bottom, mode 0 left and right. Each band shades from the outer
// colour at its corners to the inner colour at its centre. No window of the program uses it.

#include "gui/skin/colorref.hpp"

#include <QImage>
#include <QWidget>

class CMyStatic : public QWidget {
public:
    static constexpr int band = 3;
    static constexpr COLORREF default_outer = 0x00F09105;
    static constexpr COLORREF default_inner = 0x00FCE78A;

    explicit CMyStatic(QWidget* parent = nullptr);

    void SetMode(int mode);
    void SetColors(COLORREF outer, COLORREF inner);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int mode_ = 2;
    QColor outer_;
    QColor inner_;
};
