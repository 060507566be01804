/*
 * Drives a frameless, shaped splash window: Create stores its text and style, SetBitmap sizes,
 * shapes and may centre it, and the text rectangle and format decide where paintEvent draws the
 * line. Calls must keep that order, since SetBitmap reads the style Create stored and resets the
 * text rectangle to the whole bitmap. Hide destroys the widget through deleteLater, so holders
 * keep it in a QPointer that turns null.
 */
#include "gui/about/splash_screen.hpp"

#include "desktop/lang_pack.hpp"

#include <QBitmap>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPainter>
#include <QPropertyAnimation>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>

namespace {

// Ends a local event loop once a left-button or key press anywhere in the program has been
// delivered.
class press_watch : public QObject {
public:
    explicit press_watch(QEventLoop& loop) : loop_(loop) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        const auto type = event->type();
        const bool left_press = type == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
        if (left_press || type == QEvent::KeyPress) loop_.quit();
        // Returning false lets the press still reach its target; the filter only watches.
        return false;
    }

private:
    QEventLoop& loop_;
};

} // namespace

CSplashScreenFx::CSplashScreenFx() : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint) {}

void CSplashScreenFx::Create(QWidget* owner, const QString& text, int hide_after_ms, unsigned style)
{
    setParent(owner, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    text_ = text;
    style_ = style;
    // With 0 or a negative delay no timer is set, so only an explicit Hide ends the window.
    if (hide_after_ms > 0) QTimer::singleShot(hide_after_ms, this, &CSplashScreenFx::Hide);
}

void CSplashScreenFx::SetTextColor(COLORREF color)
{
    text_color_ = from_colorref(color);
    update();
}

void CSplashScreenFx::SetTextFormat(unsigned format)
{
    format_ = format;
    update();
}

Qt::Alignment CSplashScreenFx::text_alignment() const
{
    // Right wins when both right and centre bits are set; format 0x2A gives AlignRight with
    // AlignBottom.
    Qt::Alignment alignment = (format_ & dt_right) ? Qt::AlignRight : (format_ & dt_center) ? Qt::AlignHCenter : Qt::AlignLeft;
    // The vertical placement counts only for a single line, as text formats have it.
    if (format_ & dt_singleline)
        alignment |= (format_ & dt_bottom) ? Qt::AlignBottom : (format_ & dt_vcenter) ? Qt::AlignVCenter : Qt::AlignTop;
    else
        alignment |= Qt::AlignTop;
    return alignment;
}

bool CSplashScreenFx::SetBitmap(int bitmap_id, int red, int green, int blue)
{
    bitmap_ = lang::bitmap(bitmap_id);
    if (bitmap_.isNull()) return false;
    setFixedSize(bitmap_.size());
    setMask(bitmap_.createMaskFromColor(QColor(red, green, blue), Qt::MaskInColor));
    text_rect_ = bitmap_.rect();
    if (style_ & center_screen) {
        const QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
        // Moves the window so its centre meets the centre of the screen's free area, on the
        // owner's screen when there is an owner.
        if (screen) move(screen->availableGeometry().center() - rect().center());
    }
    return true;
}

void CSplashScreenFx::SetTextRect(const QRect& rect)
{
    text_rect_ = rect;
    update();
}

void CSplashScreenFx::Show()
{
    if (style_ & fade_in) {
        // Opacity is zero before show(), so the window never appears at full strength ahead of the
        // fade; the animation deletes itself once it stops.
        setWindowOpacity(0.0);
        auto* fade = new QPropertyAnimation(this, "windowOpacity", this);
        fade->setDuration(500);
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        fade->start(QAbstractAnimation::DeleteWhenStopped);
    }
    show();
    raise();
    activateWindow();
}

void CSplashScreenFx::Hide()
{
    // Without the fade-out style, or when the window is already hidden, it goes at once.
    if (!(style_ & fade_out) || !isVisible()) {
        hide();
        deleteLater();
        return;
    }
    auto* fade = new QPropertyAnimation(this, "windowOpacity", this);
    fade->setDuration(200);
    fade->setStartValue(windowOpacity());
    fade->setEndValue(0.0);
    connect(fade, &QAbstractAnimation::finished, this, [this] {
        hide();
        deleteLater();
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

CProgressCtrlST* CSplashScreenFx::CreateProgressBar(const QRect& rect)
{
    auto* bar = new CProgressCtrlST(this);
    bar->setObjectName(lang::control_name(1));
    bar->setGeometry(rect);
    bar->SetBitmap(lang::bitmap(169));
    bar->show();
    return bar;
}

void CSplashScreenFx::WaitForClickOrKey()
{
    QEventLoop loop;
    press_watch watch(loop);
    // A filter on the application sees events for every object, not only this window, and is
    // removed before the watch on the stack goes away.
    qApp->installEventFilter(&watch);
    loop.exec();
    qApp->removeEventFilter(&watch);
}

void CSplashScreenFx::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (!bitmap_.isNull()) painter.drawPixmap(0, 0, bitmap_);
    painter.setPen(text_color_);
    // TextSingleLine is always added, so a format without the single-line bit still draws one
    // line, aligned to the top.
    painter.drawText(text_rect_, int(text_alignment()) | Qt::TextSingleLine, text_);
}

QPointer<CSplashScreenFx> ShowStartupSplash(QWidget* main_window, const QString& version_text, bool start_in_tray)
{
    if (start_in_tray) return nullptr;
    auto* splash = new CSplashScreenFx;
    using S = CSplashScreenFx;
    splash->Create(main_window, version_text, 0, S::fade_in | S::fade_out | S::drop_shadow | S::center_screen);
    splash->SetTextColor(0x00FF4040);
    splash->SetTextFormat(S::dt_right | S::dt_bottom | S::dt_singleline);
    if (!splash->SetBitmap(169, 12, 41, 80)) {
        delete splash;
        return nullptr;
    }
    const QRect text = splash->GetTextRect();
    // A 400 by 300 bitmap gives a text rectangle 395 by 295 from the top-left corner.
    splash->SetTextRect(text.adjusted(0, 0, -5, -5));
    splash->Show();
    return splash;
}
