// Writes a picture of every window in both language packs, and a sheet of the command buttons'
// pictures in each of their states, into the build folder's "screens", for a reviewer to look at.

#include "desktop/lang_pack.hpp"
#include "gui/skin/skin_button.hpp"
#include "tests/looks/every_window.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The output folder comes from QM_SCREENS_DIR, which the build defines. Every picture is written
// there.
const QString folder = QStringLiteral(QM_SCREENS_DIR);

// The window's picture holds more than one colour: it was drawn.
bool Drawn(const QImage& image)
{
    // Samples every third pixel in each direction against the top-left one. A 300×200 image is
    // checked at 100×67 points.
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            if (image.pixel(x, y) != first) return true;
    return false;
}

// The parameter is a language pack. SetUp loads it and makes the folder, and TearDown unloads it
// so the next pack starts alone.
class Screens : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(lang::load_language(GetParam()));
        ASSERT_TRUE(QDir().mkpath(folder));
    }
    void TearDown() override { lang::unload_language(); }
    QString Language() const { return GetParam() == lang::korean ? QStringLiteral("kor") : QStringLiteral("eng"); }
};

TEST_P(Screens, EveryWindowIsWritten)
{
    EveryWindow every;
    for (const auto& [name, window] : every.Windows()) {
        // Each window is saved as name-language, for example "main-eng.png".
        const QImage image = window->grab().toImage();
        EXPECT_TRUE(Drawn(image)) << name;
        const QString file = QStringLiteral("%1/%2-%3.png").arg(folder, QString::fromStdString(name), Language());
        EXPECT_TRUE(image.save(file)) << file.toStdString();
    }
}

// The open drop-down lists: the main window's kind and drive boxes and the status window's drives,
// each with the box above its list.
TEST_P(Screens, OpenListsAreWritten)
{
    EveryWindow every;
    struct List {
        const char* window;
        int combo;
        const char* file;
    };
    // Each entry names a window in Windows(), the combo's number (its object name is "c" followed
    // by it, such as "c1035"), and the file stem.
    for (const List& l : { List { "main", 1035, "list-type" }, List { "main", 1036, "list-drive" },
                           List { "status", 1137, "list-status-drive" } }) {
        QWidget* window = nullptr;
        // If no window has the name, the pointer stays null and the assertion fails.
        for (const auto& [name, w] : every.Windows())
            if (name == l.window) window = w;
        ASSERT_TRUE(window) << l.window;
        auto* combo = window->findChild<QComboBox*>(QStringLiteral("c%1").arg(l.combo));
        ASSERT_TRUE(combo) << l.combo;
        combo->showPopup();
        QWidget* popup = combo->view()->window();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
        const QImage box = combo->grab().toImage(), list = popup->grab().toImage();
        // The popup is closed before the next entry, so only one list is ever open.
        combo->hidePopup();
        // A 4-pixel grey margin surrounds the pair. A 120×22 box over a 150×200 list gives a
        // 158×230 sheet, with the list drawn at (4, 26).
        QImage sheet(std::max(box.width(), list.width()) + 8, box.height() + list.height() + 8, QImage::Format_RGB32);
        sheet.fill(Qt::gray);
        QPainter painter(&sheet);
        painter.drawImage(4, 4, box);
        painter.drawImage(4, 4 + box.height(), list);
        painter.end();
        const QString file = QStringLiteral("%1/%2-%3.png").arg(folder, QString::fromLatin1(l.file), Language());
        EXPECT_TRUE(sheet.save(file)) << file.toStdString();
    }
}

// Each command button of the main window in a row: normal, under the pointer, pressed, disabled.
TEST_P(Screens, CommandButtonStatesAreWritten)
{
    // Bitmap ids for the normal face, pressed face and mask, plus a text id where 0 means no
    // caption.
    struct Skin {
        int normal, pressed, mask, text;
    };
    const Skin skins[] = { { 289, 290, 291, 0 }, { 292, 293, 291, 0 }, { 294, 295, 291, 0 }, { 296, 297, 291, 0 },
        { 298, 299, 291, 0 }, { 300, 301, 291, 0 }, { 317, 318, 329, 0 }, { 319, 320, 329, 0 },
        { 321, 322, 329, 0 }, { 323, 324, 329, 0 }, { 325, 326, 329, 0 }, { 327, 328, 329, 0 },
        { 330, 331, 338, 135 }, { 336, 337, 338, 142 }, { 332, 333, 338, 707 }, { 334, 335, 338, 171 } };
    // 4 states in 110-pixel columns and 16 skins in 46-pixel rows, so the sheet is 440×736.
    QImage sheet(4 * 110, int(std::size(skins)) * 46, QImage::Format_RGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    int row = 0;
    for (const Skin& s : skins) {
        const QSize size = lang::bitmap(s.normal).size();
        ASSERT_FALSE(size.isEmpty()) << s.normal;
        for (int state = 0; state < 4; ++state) {
            // A new button for each state keeps one state's hover, press or disabled setting from
            // carrying into the next.
            CxSkinButton button;
            button.resize(size);
            button.SetSkin(s.normal, s.pressed, s.mask);
            button.SetTextColor(0xFFFFFF);
            if (s.text) {
                button.setText(lang::text(s.text));
                button.SetTextIndent(26);
            }
            // Hover is drawn by setting the attribute directly, with no real pointer.
            if (state == 1) button.setAttribute(Qt::WA_UnderMouse, true);
            if (state == 2) button.setDown(true);
            if (state == 3) button.setEnabled(false);
            painter.drawPixmap(state * 110 + 4, row * 46 + 4, button.grab());
        }
        ++row;
    }
    painter.end();
    // Fails if the whole sheet stayed white.
    EXPECT_TRUE(Drawn(sheet));
    const QString file = QStringLiteral("%1/buttons-%2.png").arg(folder, Language());
    EXPECT_TRUE(sheet.save(file)) << file.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Packs, Screens, ::testing::Values(0, lang::korean),
                         [](const auto& info) { return std::string(info.param == lang::korean ? "kor" : "eng"); });

} // namespace
