#pragma once
// A static text with its own text colour, and a background colour unless it is transparent.

#include "gui/skin/colorref.hpp"

#include <QLabel>

class CLabel : public QLabel {
    Q_OBJECT
public:
    explicit CLabel(QWidget* parent = nullptr);

    void SetTransparent(bool on);
    void SetTextColor(COLORREF color);
    void SetBkColor(COLORREF color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool transparent_ = false;
    QColor background_;
};
