/*
 * Tests the language packs: every resource the windows ask for is present, distinct and well
 * formed, and switching packs leaves nothing of the earlier pack behind. LanguagePack runs each
 * test once per pack, with that pack loaded in SetUp and unloaded in TearDown. PackSwitch tests
 * load packs themselves, in a chosen order, and compare what text(), bitmap(), icon(), menu() and
 * load_dialog() give against the files under :/lang, which always show the pack that is loaded. A
 * few tests build their own packs with rcc in a temporary folder to check failed loads and
 * pictures that share a name, a size and a time.
 */
#include "desktop/lang_pack.hpp"
#include "desktop/string_table.hpp"
#include "gui/skin/dialog_base.hpp"
#include "gui/skin/label.hpp"
#include "gui/skin/skin_button.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace lang {
namespace {

// Every text the windows take from the pack. 129 and 242 may be empty and are not listed.
const int text_ids[] = { 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143, 144, 145,
    146, 148, 150, 151, 153, 154, 155, 156, 157, 160, 163, 169, 171, 172, 173, 174, 179, 180, 182, 183,
    184, 185, 186, 205, 206, 207, 208, 221, 222, 223, 225, 226, 227, 232, 233, 234, 235, 236, 237, 238,
    239, 240, 241, 243, 244, 245, 264, 274, 275, 276, 277, 286, 700, 701, 702, 703, 704, 705, 706, 707, 708 };

// Bitmap ids are checked for presence and, in PackSwitch, compared pixel for pixel with the pack's
// bmp/<id>.png after each switch; an id may also be a text id, since each kind has its own ids.
const int bitmap_ids[] = { 169, 189, 190, 344, 196, 197, 198, 199, 200, 201, 202, 204, 282, 283, 284, 285,
    288, 289, 290, 291, 292, 293, 294, 295, 296, 297, 298, 299, 300, 301, 305, 306, 307, 317, 318, 319,
    320, 321, 322, 323, 324, 325, 326, 327, 328, 329, 330, 331, 332, 333, 334, 335, 336, 337, 338, 339,
    340, 341, 342, 343 };

// Each icon is compared with ico/<id>.png at that file's own size.
const int icon_ids[] = { 128, 280, 281 };

// The ids of a menu's commands, pop-ups included.
QList<int> commands(const QMenu* menu)
{
    // Collects ids depth first, so a pop-up's commands come in its own menu order where the pop-up
    // stands.
    QList<int> ids;
    for (const QAction* action : menu->actions()) {
        // A pop-up has no id of its own, and separators are skipped; an action whose data holds no
        // number counts as 0.
        if (action->menu())
            ids << commands(action->menu());
        else if (!action->isSeparator())
            ids << action->data().toInt();
    }
    return ids;
}

// Each pack gets its own run of every test; the failure message names the pack file that would not
// load, and TearDown unloads so no pack carries over to the next test.
class LanguagePack : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { ASSERT_TRUE(load_language(GetParam())) << pack_file_name(GetParam()); }
    void TearDown() override { unload_language(); }
};

TEST_P(LanguagePack, HoldsEveryTextBitmapIconAndMenuTheWindowsUse)
{
    EXPECT_EQ(current_language(), GetParam());
    // An empty text means the pack lacks the id, as MissingIdsGiveNothing shows for an unknown
    // one.
    for (int id : text_ids) EXPECT_FALSE(text(id).isEmpty()) << "text " << id;
    for (int id : bitmap_ids) EXPECT_FALSE(bitmap(id).isNull()) << "bitmap " << id;
    for (int id : icon_ids) EXPECT_FALSE(icon(id).isNull()) << "icon " << id;

    // The menu button shows the first pop-up of menu 171; the language commands must be in it.
    const auto menu171 = menu(171, nullptr);
    // ASSERT stops the test before a null menu or an empty action list is dereferenced below.
    ASSERT_NE(menu171, nullptr);
    ASSERT_FALSE(menu171->actions().isEmpty());
    const QMenu* first = menu171->actions().first()->menu();
    ASSERT_NE(first, nullptr);
    // contains() searches nested pop-ups too, because commands() flattens them.
    EXPECT_TRUE(commands(first).contains(60000));
    EXPECT_TRUE(commands(first).contains(60001));
}

// Each command button has a picture of its own: no two commands of a row look alike, the pressed
// face differs from the normal one, and each carries a light picture on its face.
TEST_P(LanguagePack, EveryCommandButtonHasItsOwnPicture)
{
    // Each command button's bitmap ids: its normal face and its pressed face.
    struct Command {
        int normal, pressed;
    };
    const std::vector<std::vector<Command>> rows = {
        { { 289, 290 }, { 292, 293 }, { 294, 295 }, { 296, 297 }, { 298, 299 }, { 300, 301 } }, // tool bar
        { { 317, 318 }, { 319, 320 }, { 321, 322 }, { 323, 324 }, { 325, 326 }, { 327, 328 } }, // tree
        { { 330, 331 }, { 332, 333 }, { 334, 335 }, { 336, 337 } }, // connect, store, hide, disconnect
    };
    // Counts pixels whose red, green and blue differences add up to more than 96: (200,200,200)
    // against (160,160,160) sums to 120 and counts, against (170,170,170) sums to 90 and does not.
    // It walks a's size, so b must be at least as large.
    const auto differing = [](const QImage& a, const QImage& b) {
        int n = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
                n += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue()) > 96;
            }
        return n;
    };
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            const QImage normal = bitmap(row[i].normal).toImage(), pressed = bitmap(row[i].pressed).toImage();
            ASSERT_FALSE(normal.isNull() || pressed.isNull()) << row[i].normal;
            // Sizes are asserted equal first so differing() never reads past the pressed image.
            ASSERT_EQ(normal.size(), pressed.size()) << row[i].normal;
            // The thresholds scale with the face: for a 40 by 30 face of 1200 pixels, 24 light
            // pixels are needed and two commands must differ in at least 30 pixels.
            const int area = normal.width() * normal.height();
            EXPECT_GT(differing(normal, pressed), 0) << row[i].normal << " pressed";
            int light = 0;
            for (int y = 0; y < normal.height(); ++y)
                for (int x = 0; x < normal.width(); ++x) light += QColor(normal.pixel(x, y)).lightness() > 200;
            EXPECT_GE(light, area / 50) << row[i].normal << ": no picture on the face " << light << "/" << area;
            // Only later commands in the row are compared, so each pair is checked once.
            for (std::size_t j = i + 1; j < row.size(); ++j)
                EXPECT_GE(differing(normal, bitmap(row[j].normal).toImage()), area / 40)
                    << row[i].normal << " looks like " << row[j].normal << " " << differing(normal, bitmap(row[j].normal).toImage()) << "/" << area;
        }
    }
}

TEST_P(LanguagePack, StringFilesAndMenusAreWellFormed)
{
    // One table takes every string file, so problems found across files are gathered and printed
    // together.
    string_table table;
    const QDir strings(QStringLiteral(":/lang/strings"));
    const QStringList files = strings.entryList(QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    for (const QString& name : files) {
        QFile file(strings.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        table.add(file.readAll(), name);
    }
    // The problems are joined one per line so every one of them shows in a single failure.
    EXPECT_TRUE(table.problems.isEmpty()) << table.problems.join(u'\n').toStdString();

    // A menu file is named after its id; section() keeps what stands before the first dot, and
    // every such menu must build.
    for (const QString& name : QDir(QStringLiteral(":/lang/menu")).entryList(QDir::Files))
        EXPECT_NE(menu(name.section(u'.', 0, 0).toInt(), nullptr), nullptr) << name.toStdString();
}

// Every template builds, and its controls are named c<id> (a number) so ctl<T> finds them.
TEST_P(LanguagePack, EveryTemplateBuildsWithNumberedControls)
{
    const QStringList templates = QDir(QStringLiteral(":/lang")).entryList({ QStringLiteral("*.ui") }, QDir::Files);
    // 100.ui must exist because later tests build that template.
    ASSERT_TRUE(templates.contains(QStringLiteral("100.ui")));
    for (const QString& name : templates) {
        bool number = false;
        // A template's file name must be its id, since load_dialog finds it by number.
        const int id = name.section(u'.', 0, 0).toInt(&number);
        ASSERT_TRUE(number) << name.toStdString();
        QWidget dialog;
        QWidget* form = load_dialog(id, &dialog);
        ASSERT_NE(form, nullptr) << name.toStdString();
        // Only the form's direct children are checked, the controls that ctl<T> looks up by id.
        for (const QWidget* child : form->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            const QString object = child->objectName();
            // Objects named with the qt_ prefix are left out of the numbering rule.
            if (object.startsWith(QStringLiteral("qt_"))) continue;
            bool numbered = false;
            // "c1006" passes, while "c" alone or "cx1" fails, because mid(1) then does not parse
            // as a number.
            if (object.startsWith(u'c')) object.mid(1).toInt(&numbered);
            EXPECT_TRUE(numbered) << name.toStdString() << ": " << object.toStdString();
        }
    }
}

// Template 100 is built into a plain widget, and its controls are looked up by id and kind.
TEST_P(LanguagePack, AboutTemplateHoldsItsControlsWithTheirKinds)
{
    QWidget dialog;
    ASSERT_NE(load_dialog(100, &dialog), nullptr);
    // Each id is looked up with the kind the template gives it.
    for (int id : { 1006, 1078, 1102, 1112 }) EXPECT_NE(ctl<CxSkinButton>(&dialog, id), nullptr) << id;
    for (int id : { 1131, 1039, 1005 }) EXPECT_NE(ctl<CLabel>(&dialog, id), nullptr) << id;
    // A control of another kind is not handed out as this one.
    EXPECT_EQ(ctl<CLabel>(&dialog, 1006), nullptr);
    // The template fixes the dialog's size.
    EXPECT_EQ(dialog.size(), bitmap(283).size());
}

TEST_P(LanguagePack, MissingIdsGiveNothing)
{
    // Unknown ids give empty values rather than failing.
    EXPECT_TRUE(text(99999).isEmpty());
    EXPECT_TRUE(bitmap(99999).isNull());
    EXPECT_TRUE(icon(99999).isNull());
    EXPECT_EQ(menu(99999, nullptr), nullptr);
    // load_dialog returns before adding anything, so the dialog gains no children and no control
    // can be found in it.
    QWidget dialog;
    EXPECT_EQ(load_dialog(99999, &dialog), nullptr);
    EXPECT_TRUE(dialog.children().isEmpty());
    EXPECT_EQ(ctl<QWidget>(&dialog, 1006), nullptr);

    // A dialog whose template is missing is never created, and exec() reports that with -1.
    CDialogBase missing(99999);
    EXPECT_FALSE(missing.created());
    EXPECT_EQ(missing.exec(), -1);
}

// Runs each test for pack 0 and for korean, naming the runs "eng" and "kor" in the test output.
INSTANTIATE_TEST_SUITE_P(Packs, LanguagePack, ::testing::Values(0, korean),
    [](const auto& info) { return std::string(info.param == korean ? "kor" : "eng"); });

// Loads packs in the order each test needs; TearDown unloads so the next test starts with no pack.
class PackSwitch : public ::testing::Test {
protected:
    void TearDown() override { unload_language(); }
};

TEST_F(PackSwitch, SwitchReplacesTheWholePackAndLeavesNothingStale)
{
    ASSERT_TRUE(load_language(0));
    const QString english = text(141);
    const QImage english_background = bitmap(283).toImage();
    // The generation must grow at every load, so anything that records it can tell that the pack
    // changed.
    const unsigned before = pack_generation();

    ASSERT_TRUE(load_language(korean));
    EXPECT_EQ(current_language(), korean);
    EXPECT_NE(text(141), english);
    // Images are compared rather than pixmaps, so only the pixels decide.
    EXPECT_NE(bitmap(283).toImage(), english_background) << "a bitmap of the pack before";
    EXPECT_GT(pack_generation(), before);

    // Going back to pack 0 must give back exactly its text and background.
    ASSERT_TRUE(load_language(0));
    EXPECT_EQ(text(141), english);
    EXPECT_EQ(bitmap(283).toImage(), english_background);

    // Once unloaded, no pack is current, so lookups give nothing and load_dialog refuses to build
    // because current_language() is below 0.
    unload_language();
    EXPECT_EQ(current_language(), -1);
    EXPECT_TRUE(text(141).isEmpty());
    EXPECT_TRUE(bitmap(283).isNull());
    QWidget dialog;
    EXPECT_EQ(load_dialog(100, &dialog), nullptr);
}

// After every switch each bitmap and icon is the one the current pack's file holds, even where
// both packs' files share a name, a size and a time (no cache may hand back the other pack's).
TEST_F(PackSwitch, EveryPictureIsTheCurrentPacksAfterASwitch)
{
    // Reads the file straight from the resource path, bypassing bitmap() and icon(); converting
    // both sides to ARGB32 keeps a change of image format from failing the comparison.
    const auto file_image = [](const QString& kind, int id) {
        return QImage(QStringLiteral(":/lang/%1/%2.png").arg(kind).arg(id)).convertToFormat(QImage::Format_ARGB32);
    };
    const auto check_all = [&](int language) {
        ASSERT_TRUE(load_language(language));
        for (int id : bitmap_ids) {
            const QImage expected = file_image(QStringLiteral("bmp"), id);
            ASSERT_FALSE(expected.isNull()) << "bitmap " << id;
            // bitmap() must give exactly the pixels of the current pack's file.
            EXPECT_EQ(bitmap(id).toImage().convertToFormat(QImage::Format_ARGB32), expected)
                << pack_file_name(language) << " bitmap " << id;
        }
        for (int id : icon_ids) {
            const QImage expected = file_image(QStringLiteral("ico"), id);
            ASSERT_FALSE(expected.isNull()) << "icon " << id;
            // The icon is drawn at the file's own size so the two images can be compared pixel for
            // pixel.
            EXPECT_EQ(icon(id).pixmap(expected.size()).toImage().convertToFormat(QImage::Format_ARGB32), expected)
                << pack_file_name(language) << " icon " << id;
        }
    };
    // The order 0, korean, 0 also checks that going back to the first pack brings back its
    // pictures.
    check_all(0);
    check_all(korean);
    check_all(0);
    // The check-box pictures do differ between the packs, so the checks above can tell them apart.
    ASSERT_TRUE(load_language(korean));
    const QImage korean_check = file_image(QStringLiteral("ico"), 280);
    ASSERT_TRUE(load_language(0));
    EXPECT_NE(file_image(QStringLiteral("ico"), 280), korean_check);
}

// Two packs whose check-box picture and background have the same name, size and time but other
// pixels, as two packs built in one go can have: each pack shows its own.
TEST_F(PackSwitch, PicturesAlikeInNameSizeAndTimeStayApart)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QColor colours[] = { Qt::red, Qt::green };
    // Sizes are kept per pack, the icon first and the background second, indexed by language like
    // colours.
    qint64 sizes[2][2] = {};
    for (int language : { 0, korean }) {
        // Each pack is built from a folder of its own, holding the same relative file names.
        const QString source = dir.filePath(QString::number(language));
        ASSERT_TRUE(QDir().mkpath(source + "/strings") && QDir().mkpath(source + "/ico") && QDir().mkpath(source + "/bmp"));
        QFile strings(source + "/strings/common.txt");
        ASSERT_TRUE(strings.open(QIODevice::WriteOnly));
        // One text line, the id, a tab and the text, so the pack is a valid one.
        strings.write(QByteArray("141\tpack ") + QByteArray::number(language) + "\n");
        strings.close();
        // Solid 16 by 16 fills in two colours, which save to files of the same size.
        QImage icon_image(16, 16, QImage::Format_ARGB32), bitmap_image(16, 16, QImage::Format_ARGB32);
        icon_image.fill(colours[language]);
        bitmap_image.fill(colours[language]);
        ASSERT_TRUE(icon_image.save(source + "/ico/280.png") && bitmap_image.save(source + "/bmp/283.png"));
        sizes[language][0] = QFileInfo(source + "/ico/280.png").size();
        sizes[language][1] = QFileInfo(source + "/bmp/283.png").size();
        QFile qrc(source + "/lang.qrc");
        ASSERT_TRUE(qrc.open(QIODevice::WriteOnly));
        qrc.write("<RCC><qresource prefix=\"/\"><file>strings/common.txt</file><file>ico/280.png</file>"
                  "<file>bmp/283.png</file></qresource></RCC>\n");
        qrc.close();
        QProcess rcc;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Both packs are built with the same time given to rcc, so their entries share a time as
        // well as a name and a size.
        env.insert("SOURCE_DATE_EPOCH", "1700000000");
        rcc.setProcessEnvironment(env);
        rcc.setWorkingDirectory(source);
        // The output is named as pack_file_name expects, so load_language(language, folder) finds
        // it.
        rcc.start(QM_RCC, { "--binary", "--no-compress", "-o", dir.filePath(pack_file_name(language)), "lang.qrc" });
        ASSERT_TRUE(rcc.waitForFinished(30000)) << "rcc";
        ASSERT_EQ(rcc.exitCode(), 0) << rcc.readAllStandardError().toStdString();
    }
    // If the sizes differed the test would not cover pictures that are alike, so it stops here.
    ASSERT_EQ(sizes[0][0], sizes[1][0]) << "the pictures must be alike in size to share a cache key";
    ASSERT_EQ(sizes[0][1], sizes[1][1]);

    const std::filesystem::path folder = dir.path().toStdString();
    // Alternates twice so each pack is loaded again after the other; the centre pixel tells the
    // two colours apart.
    for (int language : { 0, korean, 0, korean }) {
        ASSERT_TRUE(load_language(language, folder));
        EXPECT_EQ(icon(280).pixmap(16, 16).toImage().pixelColor(8, 8), colours[language]) << language;
        EXPECT_EQ(bitmap(283).toImage().pixelColor(4, 4), colours[language]) << language;
    }
}

// A failed load must leave the pack that was loaded before working as it was.
TEST_F(PackSwitch, PackThatCannotBeLoadedKeepsTheCurrentOne)
{
    ASSERT_TRUE(load_language(0));
    const QString english = text(141);

    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    const std::filesystem::path folder = empty.path().toStdString();
    // An empty folder has no pack file at all.
    EXPECT_FALSE(load_language(korean, folder)) << "no file";

    // A file with the right name but content that is no resource file must be refused as well.
    std::ofstream(folder / pack_file_name(korean), std::ios::binary) << "not a resource file";
    EXPECT_FALSE(load_language(korean, folder)) << "garbage";

    EXPECT_EQ(current_language(), 0);
    EXPECT_EQ(text(141), english);
    EXPECT_FALSE(bitmap(283).isNull());
}

// What one pack holds the other must hold too: the same string ids, templates, menus, bitmaps
// and icons.
TEST_F(PackSwitch, BothPacksHoldTheSameIds)
{
    struct contents {
        QList<int> strings;
        QStringList files;
    };
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros need a function that returns
    // void, and this lambda returns the contents.
    auto read = [](int language) {
        contents c;
        EXPECT_TRUE(load_language(language));
        string_table table;
        const QDir strings(QStringLiteral(":/lang/strings"));
        for (const QString& name : strings.entryList(QDir::Files)) {
            QFile file(strings.filePath(name));
            EXPECT_TRUE(file.open(QIODevice::ReadOnly));
            table.add(file.readAll(), name);
        }
        // Ids are sorted so the two packs compare equal whatever order the table keeps.
        c.strings = table.texts.keys();
        std::sort(c.strings.begin(), c.strings.end());
        // The empty folder stands for :/lang itself, where the templates are, so those entries
        // read "/100.ui"; entryList sorts by name, so the lists compare in order.
        for (const QString& folder : { QString(), QStringLiteral("menu"), QStringLiteral("bmp"), QStringLiteral("ico") }) {
            const QDir dir(QStringLiteral(":/lang/") + folder);
            for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) c.files << folder + u'/' + name;
        }
        return c;
    };
    const contents english = read(0), korean_pack = read(korean);
    EXPECT_EQ(english.strings, korean_pack.strings);
    EXPECT_EQ(english.files, korean_pack.files);
    // Guards against both lists being equal only because neither has templates.
    EXPECT_FALSE(english.files.filter(QStringLiteral(".ui")).isEmpty());
}

// A dialog that is open while the language changes keeps its controls and texts and paints with
// the new pack's bitmaps.
TEST_F(PackSwitch, OpenDialogSurvivesASwitchAndPaintsFromTheNewPack)
{
    ASSERT_TRUE(load_language(0));
    // Built with pack 0: template 100, background 283, and the OK button's text taken from text
    // 235.
    CDialogBase dialog(100);
    ASSERT_TRUE(dialog.created());
    dialog.SetBackground(283);
    dialog.SkinOkCancel(1006)->setText(text(235));
    dialog.show();
    // A point near the bottom left corner where only the background shows.
    const QPoint bare(5, dialog.height() - 5);
    const QRgb english = dialog.grab().toImage().pixel(bare);
    ASSERT_EQ(english, bitmap(283).toImage().pixel(bare));

    // The dialog stays open across the switch and is grabbed again afterwards.
    ASSERT_TRUE(load_language(korean));
    const QImage after = dialog.grab().toImage();
    EXPECT_EQ(after.pixel(bare), bitmap(283).toImage().pixel(bare));
    // Equal to the new background and unlike the old one, so the dialog painted from the new pack.
    EXPECT_NE(after.pixel(bare), english);
    auto* ok = dialog.control<CxSkinButton>(1006);
    ASSERT_NE(ok, nullptr);
    // The text set before the switch is kept; it is not read again from the new pack.
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    const QPoint middle = ok->geometry().center();
    // Two rows below the button's top, at its centre, the button shows bitmap 305 of the new pack
    // stretched to the button's size.
    EXPECT_EQ(after.pixel(middle.x(), ok->geometry().top() + 2), bitmap(305).toImage().scaled(ok->size()).pixel(middle.x() - ok->x(), 2));
}

} // namespace
} // namespace lang
