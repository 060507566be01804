/*
 * Runs the failure pop-up as a small state machine driven by one QTimer. Show stores the text and
 * timing and starts the appearing phase. Each Tick then grows or shrinks the visible height by
 * step pixels, and PlaceAt keeps the window's bottom on the work area's bottom while its height
 * changes. Staying is a single longer tick between the two slides. paintEvent draws the skin and
 * the text, choosing font and colour by whether the pointer is inside.
 */
#include "progress/taskbar_notifier.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

CTaskbarNotifier::CTaskbarNotifier()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName("qmgui_notifier");
    setAttribute(Qt::WA_ShowWithoutActivating);
    setMouseTracking(true);
    connect(&timer_, &QTimer::timeout, this, &CTaskbarNotifier::Tick);
}

bool CTaskbarNotifier::SetSkin(const QPixmap& skin)
{
    if (skin.isNull()) return false;
    skin_ = skin;
    resize(skin_.size());
    return true;
}

void CTaskbarNotifier::SetTextFont(const QString& family, int point_size_tenths, bool normal_underline,
                                   bool selected_underline)
{
    normal_font_ = QFont(family);
    // Tenths of a point: 90 gives 9.0 points.
    normal_font_.setPointSizeF(point_size_tenths / 10.0);
    normal_font_.setUnderline(normal_underline);
    selected_font_ = normal_font_;
    selected_font_.setUnderline(selected_underline);
}

void CTaskbarNotifier::SetTextColor(const QColor& normal, const QColor& selected)
{
    normal_color_ = normal;
    selected_color_ = selected;
}

void CTaskbarNotifier::SetTextRect(const QRect& rect) { text_rect_ = rect; }

void CTaskbarNotifier::Show(const QString& text, int appear_ms, int stay_ms, int disappear_ms, int step)
{
    text_ = text;
    step_ = std::max(1, step);
    // Each duration is spread over height/step ticks: a 120-pixel skin, step 1 and 500 ms give 120
    // ticks of 4 ms each (500/120 truncated).
    const int steps = std::max(1, skin_.height() / step_);
    appear_interval_ = std::max(1, appear_ms / steps);
    disappear_interval_ = std::max(1, disappear_ms / steps);
    stay_ms_ = stay_ms;
    // A pop-up still on screen takes the new text and stays up again from where it is.
    if (phase_ == Phase::hidden) visible_height_ = 0;
    phase_ = Phase::appearing;
    PlaceAt(visible_height_);
    show();
    update();
    timer_.start(appear_interval_);
}

void CTaskbarNotifier::PlaceAt(int visible_height)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen, an 800x600 area at the origin is assumed.
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    setGeometry(area.x() + area.width() - skin_.width(), area.y() + area.height() - visible_height, skin_.width(),
                std::max(1, visible_height));
}

void CTaskbarNotifier::Tick()
{
    switch (phase_) {
    case Phase::appearing:
        visible_height_ = std::min(skin_.height(), visible_height_ + step_);
        PlaceAt(visible_height_);
        if (visible_height_ == skin_.height()) {
            phase_ = Phase::staying;
            // The min() above lands the height exactly on the skin's, so this test is reached; the
            // stay is then one tick of stay_ms.
            timer_.start(std::max(1, stay_ms_));
        }
        break;
    case Phase::staying:
        phase_ = Phase::disappearing;
        timer_.start(disappear_interval_);
        break;
    case Phase::disappearing:
        visible_height_ = std::max(0, visible_height_ - step_);
        PlaceAt(visible_height_);
        if (visible_height_ == 0) {
            phase_ = Phase::hidden;
            timer_.stop();
            hide();
        }
        break;
    case Phase::hidden:
        timer_.stop();
        break;
    }
}

void CTaskbarNotifier::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.drawPixmap(0, 0, skin_);
    p.setFont(hovered_ ? selected_font_ : normal_font_);
    p.setPen(hovered_ ? selected_color_ : normal_color_);
    p.drawText(text_rect_, Qt::AlignCenter | Qt::TextWordWrap, text_);
}

void CTaskbarNotifier::enterEvent(QEnterEvent*)
{
    hovered_ = true;
    update();
}

void CTaskbarNotifier::leaveEvent(QEvent*)
{
    hovered_ = false;
    update();
}
