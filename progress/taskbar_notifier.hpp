#pragma once
// The network-failure pop-up: a frameless window painted with a skin picture that slides up from
// the bottom-right corner of the work area, stays a while and slides away. Its text turns
// underlined and blue while the pointer is over it.

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QRect>
#include <QTimer>
#include <QWidget>

class CTaskbarNotifier : public QWidget {
    Q_OBJECT
public:
    CTaskbarNotifier();

    // The skin gives the window its size; false for a missing picture.
    bool SetSkin(const QPixmap& skin);
    void SetTextFont(const QString& family, int point_size_tenths, bool normal_underline, bool selected_underline);
    void SetTextColor(const QColor& normal, const QColor& selected);
    void SetTextRect(const QRect& rect);

    // Slides in over appear_ms, stays stay_ms, slides out over disappear_ms, `step` pixels a tick.
    void Show(const QString& text, int appear_ms, int stay_ms, int disappear_ms, int step);

    enum class Phase { hidden, appearing, staying, disappearing };
    Phase CurrentPhase() const { return phase_; }
    QString Text() const { return text_; }
    QRect TextRect() const { return text_rect_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void Tick();
    void PlaceAt(int visible_height);

    QPixmap skin_;
    QFont normal_font_, selected_font_;
    QColor normal_color_ = Qt::black, selected_color_ = Qt::blue;
    QRect text_rect_;
    QString text_;
    bool hovered_ = false;
    Phase phase_ = Phase::hidden;
    int visible_height_ = 0;
    int step_ = 1;
    int appear_interval_ = 1, disappear_interval_ = 1, stay_ms_ = 0;
    QTimer timer_;
};
