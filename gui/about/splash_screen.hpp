#pragma once
// The splash window shown while the main window starts: a bitmap whose cut-out colour gives the
// window its shape, a line of text in a rectangle of it, fading in and out where the windowing
// system can.

#include "gui/skin/bitmap_progress.hpp"
#include "gui/skin/colorref.hpp"

#include <QPixmap>
#include <QPointer>
#include <QWidget>

class CSplashScreenFx : public QWidget {
    Q_OBJECT
public:
    // Style bits of Create.
    static constexpr unsigned fade_in = 1, fade_out = 2, drop_shadow = 4, center_screen = 8;
    // Text format bits of SetTextFormat.
    static constexpr unsigned dt_center = 0x1, dt_right = 0x2, dt_vcenter = 0x4, dt_bottom = 0x8,
                              dt_singleline = 0x20;

    CSplashScreenFx();

    // A pop-up window over `owner` with `text`; hide_after_ms 0 never hides it by itself.
    void Create(QWidget* owner, const QString& text, int hide_after_ms, unsigned style);
    void SetTextColor(COLORREF color);
    void SetTextFormat(unsigned format);
    // The window takes the bitmap's size and the shape of its pixels that are not the cut-out
    // colour; centred on the screen with that style. False when the pack lacks the bitmap.
    bool SetBitmap(int bitmap_id, int red, int green, int blue);
    QRect GetTextRect() const { return text_rect_; }
    void SetTextRect(const QRect& rect);
    // Shows it, fading in over 500 ms with that style, and makes it the active window.
    void Show();
    // Hides it, fading out over 200 ms with that style, then destroys it.
    void Hide();

    // A progress bar (control 1) over `rect`, drawn with bitmap 169.
    CProgressCtrlST* CreateProgressBar(const QRect& rect);
    // Serves the thread's events until a mouse button or a key has been pressed.
    void WaitForClickOrKey();

    QColor text_color() const { return text_color_; }
    Qt::Alignment text_alignment() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
    unsigned style_ = 0;
    unsigned format_ = 0;
    QColor text_color_ = Qt::black;
    QPixmap bitmap_;
    QRect text_rect_;
};

// The splash of the main window's start: version text in colour 0x00FF4040, format 0x2A (right,
// bottom, one line), bitmap 169 cut out by colour (12, 41, 80), text rectangle the bitmap less 5
// pixels at the right and the bottom; shown and active. None when started in the tray. Hide()
// ends it.
QPointer<CSplashScreenFx> ShowStartupSplash(QWidget* main_window, const QString& version_text, bool start_in_tray);
