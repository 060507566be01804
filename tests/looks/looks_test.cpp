// Every window in both language packs, as the fonts install-deps installs draw it: each static
// text, button and check box text fits its control, and labels and captions stand out from what
// lies behind them.

#include "desktop/lang_pack.hpp"
#include "gui/skin/icon_check.hpp"
#include "gui/skin/label.hpp"
#include "gui/skin/skin_button.hpp"
#include "tests/looks/every_window.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStyleOptionButton>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace {

class Looks : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { ASSERT_TRUE(lang::load_language(GetParam())); }
    void TearDown() override { lang::unload_language(); }
};

std::string Name(const QWidget* w) { return w->objectName().toStdString(); }

// The room a control's text needs and the room it has; empty when the control shows no text.
struct Room {
    QSize needed, given;
};

std::optional<Room> RoomOf(QWidget* w)
{
    const QFontMetrics fm = w->fontMetrics();
    const auto single = [&](const QString& text) { return fm.boundingRect(QRect(0, 0, 4000, 4000), 0, text).size(); };
    if (auto* label = qobject_cast<QLabel*>(w)) {
        if (label->text().isEmpty() || label->textFormat() == Qt::RichText) return std::nullopt;
        const QRect inside = label->contentsRect();
        if (label->wordWrap()) {
            const QRect wrapped = fm.boundingRect(QRect(0, 0, inside.width(), 4000), Qt::TextWordWrap, label->text());
            return Room { wrapped.size(), inside.size() };
        }
        return Room { single(label->text()), inside.size() };
    }
    if (auto* check = qobject_cast<CButtonST*>(w)) {
        if (check->text().isEmpty()) return std::nullopt;
        const QSize text = single(check->text());
        return Room { QSize(16 + 4 + text.width(), text.height()), check->size() };
    }
    if (auto* button = qobject_cast<CxSkinButton*>(w)) {
        if (button->text().isEmpty()) return std::nullopt;
        // A pixel each side, and one more for the pressed text's move.
        const QSize text = single(button->text());
        return Room { text + QSize(3, 1), button->TextArea().size() };
    }
    if (auto* box = qobject_cast<QCheckBox*>(w)) {
        if (box->text().isEmpty()) return std::nullopt;
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        const QRect contents = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
        return Room { single(box->text()), QSize(contents.width(), box->height()) };
    }
    if (auto* push = qobject_cast<QPushButton*>(w)) {
        if (push->text().isEmpty()) return std::nullopt;
        return Room { single(push->text()) + QSize(8, 2), push->size() };
    }
    return std::nullopt;
}

TEST_P(Looks, EveryTextFitsItsControl)
{
    EveryWindow every;
    ASSERT_EQ(every.Windows().size(), 9u);
    int measured = 0;
    for (const auto& [name, window] : every.Windows()) {
        for (QWidget* control : window->findChildren<QWidget*>()) {
            if (!control->isVisibleTo(window)) continue;
            const std::optional<Room> room = RoomOf(control);
            if (!room) continue;
            ++measured;
            EXPECT_LE(room->needed.width(), room->given.width())
                << name << " " << Name(control) << " \"" << control->property("text").toString().toStdString()
                << "\" is too wide";
            EXPECT_LE(room->needed.height(), room->given.height())
                << name << " " << Name(control) << " \"" << control->property("text").toString().toStdString()
                << "\" is too tall";
        }
    }
    EXPECT_GT(measured, 40);
}

// A skinned button with a caption has its face: without one it shows as flat text on the window.
TEST_P(Looks, EverySkinnedButtonHasItsFace)
{
    EveryWindow every;
    int measured = 0;
    for (const auto& [name, window] : every.Windows())
        for (auto* button : window->findChildren<CxSkinButton*>()) {
            if (!button->isVisibleTo(window) || button->text().isEmpty()) continue;
            ++measured;
            EXPECT_FALSE(lang::bitmap(button->NormalBitmap()).isNull())
                << name << " " << Name(button) << " \"" << button->text().toStdString() << "\" has no face";
        }
    EXPECT_GT(measured, 10);
}

// A label shows only its text: what lies behind it is the window's own background, as if the label
// were not there (an opaque label draws a grey box on the skin).
TEST_P(Looks, LabelsLieOnTheirWindowsBackground)
{
    EveryWindow every;
    int measured = 0;
    for (const auto& [name, window] : every.Windows())
        for (auto* label : window->findChildren<CLabel*>()) {
            if (!label->isVisibleTo(window)) continue;
            ++measured;
            const QRect area(label->mapTo(window, QPoint(0, 0)), label->size());
            const QString text = label->text();
            label->setText(QString());
            const QImage bare = window->grab(area).toImage();
            label->hide();
            const QImage without = window->grab(area).toImage();
            label->show();
            label->setText(text);
            EXPECT_TRUE(bare == without) << name << " " << Name(label) << " \"" << text.toStdString() << "\"";
        }
    EXPECT_GT(measured, 10);
}

// Relative luminance and contrast ratio as the accessibility guidelines define them.
double Luminance(QColor c)
{
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

double Contrast(QColor a, QColor b)
{
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Each label's and skinned button's text colour against every pixel behind its text (the
// window drawn without that text), at the contrast small text needs.
TEST_P(Looks, LabelsAndCaptionsStandOutFromWhatIsBehindThem)
{
    EveryWindow every;
    int measured = 0;
    for (const auto& [name, window] : every.Windows()) {
        for (QWidget* control : window->findChildren<QWidget*>()) {
            auto* label = qobject_cast<QLabel*>(control);
            auto* button = qobject_cast<CxSkinButton*>(control);
            // An inactive control's text is drawn faint on purpose: it has no contrast to meet.
            if ((!label && !button) || !control->isVisibleTo(window) || !control->isEnabled()) continue;
            const QString text = control->property("text").toString();
            if (text.isEmpty()) continue;
            ++measured;
            const QColor ink = label ? label->palette().color(QPalette::WindowText) : button->TextColor();
            const QRect area = label ? label->contentsRect() : button->TextArea();
            const QSize used = control->fontMetrics().boundingRect(area, Qt::AlignCenter | Qt::TextSingleLine, text).size();
            // Behind the text: its own line of the control, as wide as the text or the control.
            QRect behind = label ? QRect(area.topLeft(), QSize(std::min(used.width(), area.width()), area.height()))
                                 : QRect(area.center() - QPoint(used.width() / 2, used.height() / 2), used);
            behind &= control->rect();
            control->setProperty("text", QString());
            const QImage bare = window->grab(QRect(control->mapTo(window, behind.topLeft()), behind.size())).toImage();
            control->setProperty("text", text);
            double worst = 21;
            for (int y = 0; y < bare.height(); ++y)
                for (int x = 0; x < bare.width(); ++x) worst = std::min(worst, Contrast(ink, bare.pixelColor(x, y)));
            EXPECT_GE(worst, 4.5) << name << " " << Name(control) << " \"" << text.toStdString() << "\"";
        }
    }
    EXPECT_GT(measured, 20);
}

INSTANTIATE_TEST_SUITE_P(Packs, Looks, ::testing::Values(0, lang::korean),
                         [](const auto& info) { return std::string(info.param == lang::korean ? "kor" : "eng"); });

} // namespace
