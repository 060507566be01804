// Draws the pictures of one language pack from art.txt and writes the resource list that rcc
// packs: the pack's own files (strings, templates, menus, checked-in pictures) and the drawn ones.
//
//   qm_lang_art <art.txt> <language> <pack source folder> <output folder>
//
// A picture checked in under <pack source folder>/bmp or /ico replaces the drawn one.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>
#include <QTransform>

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

// Each pack has its own hue, so a picture shows which pack it came from.
QColor base_color(const QString& language)
{
    // The "kor" pack gets a green tint and every other pack a blue one; draw takes this as its
    // base colour.
    return language == QLatin1String("kor") ? QColor(0x1a, 0x60, 0x55) : QColor(0x24, 0x4f, 0x84);
}

// Fills the splash image around its rounded card, in the four corners.
const QColor splash_cut_out(12, 41, 80);

// Fills without an outline, so the rounded rectangle keeps exactly the size of r.
void rounded(QPainter& p, QRectF r, qreal radius, const QBrush& brush)
{
    p.setPen(Qt::NoPen);
    p.setBrush(brush);
    p.drawRoundedRect(r, radius, radius);
}

// Points of a glyph in a unit square, placed in the glyph's box.
struct unit_box {
    QRectF box;
    // Maps a point of the unit square into the box; for box (10, 20, 40, 40), u(0.5, 0.25) is (30,
    // 30).
    QPointF operator()(qreal x, qreal y) const { return { box.left() + x * box.width(), box.top() + y * box.height() }; }
    // Lengths scale by the width only, so glyphs keep their shape only in a square box; u(0.1) is
    // 4 for a 40 pixel box.
    qreal operator()(qreal length) const { return length * box.width(); }
    // The corner is placed like a point, and both sizes scale by the width.
    QRectF rect(qreal x, qreal y, qreal w, qreal h) const { return { (*this)(x, y), QSizeF((*this)(w), (*this)(h)) }; }
};

void arrow(QPainter& p, const unit_box& u, QPointF from, QPointF to)
{
    p.drawLine(u(from.x(), from.y()), u(to.x(), to.y()));
    // The barbs point back along the shaft: for an arrow going down they rise by 0.2, for one
    // going up they drop by 0.2; only vertical arrows get a proper head.
    const qreal dy = to.y() > from.y() ? -0.2 : 0.2;
    p.drawLine(u(to.x(), to.y()), u(to.x() - 0.2, to.y() + dy));
    p.drawLine(u(to.x(), to.y()), u(to.x() + 0.2, to.y() + dy));
}

void plus_sign(QPainter& p, const unit_box& u, qreal x, qreal y)
{
    // Each arm reaches 0.17 from the centre, so the sign spans 0.34 of the box.
    p.drawLine(u(x - 0.17, y), u(x + 0.17, y));
    p.drawLine(u(x, y - 0.17), u(x, y + 0.17));
}

// The picture of one command, in `ink`, in the square `box`; false for an unknown name.
bool draw_glyph(QPainter& p, const QString& name, QRectF box, QColor ink)
{
    const unit_box u { box };
    p.setRenderHint(QPainter::Antialiasing, true);
    // The stroke is a tenth of the box but never under 1.5 pixels: a 40 pixel box draws 4 pixel
    // lines, a 12 pixel box 1.5 pixel lines.
    QPen pen(ink, std::max<qreal>(1.5, u(0.1)), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The open tray shared by export and import, with the arrow leaving or entering it.
    const auto tray = [&] {
        const QPointF t[] = { u(0.12, 0.6), u(0.12, 0.88), u(0.88, 0.88), u(0.88, 0.6) };
        p.drawPolyline(t, 4);
    };
    if (name == QLatin1String("options")) { // a gear
        QPainterPath gear;
        gear.addEllipse(u(0.5, 0.5), u(0.3), u(0.3));
        // Eight teeth, each a bar at the top rotated 45 degrees further about the centre and
        // merged into the disc of radius 0.3.
        for (int i = 0; i < 8; ++i) {
            QPainterPath tooth;
            tooth.addRect(u.rect(0.42, 0.04, 0.16, 0.2));
            QTransform turn;
            turn.translate(u(0.5, 0.5).x(), u(0.5, 0.5).y());
            turn.rotate(45.0 * i);
            turn.translate(-u(0.5, 0.5).x(), -u(0.5, 0.5).y());
            gear = gear.united(turn.map(tooth));
        }
        QPainterPath hole;
        hole.addEllipse(u(0.5, 0.5), u(0.12), u(0.12));
        // The hole is cut from the path before filling, so it stays transparent rather than
        // painted over.
        p.fillPath(gear.subtracted(hole), ink);
    } else if (name == QLatin1String("export")) { // out of the tray
        tray();
        arrow(p, u, { 0.5, 0.72 }, { 0.5, 0.1 });
    } else if (name == QLatin1String("import")) { // into the tray
        tray();
        arrow(p, u, { 0.5, 0.08 }, { 0.5, 0.7 });
    } else if (name == QLatin1String("help")) { // a question mark
        QPainterPath hook;
        const QRectF bow = u.rect(0.3, 0.08, 0.4, 0.38);
        hook.arcMoveTo(bow, 180);
        // Starts at the left of the bow and sweeps 270 degrees clockwise over the top and down the
        // right to its bottom, where the stem goes on down to 0.64.
        hook.arcTo(bow, 180, -270);
        hook.lineTo(u(0.5, 0.64));
        p.drawPath(hook);
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawEllipse(u(0.5, 0.86), u(0.08), u(0.08));
    } else if (name == QLatin1String("about")) { // an "i" in a ring
        p.drawEllipse(u(0.5, 0.5), u(0.42), u(0.42));
        p.drawLine(u(0.5, 0.45), u(0.5, 0.74));
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawEllipse(u(0.5, 0.28), u(0.07), u(0.07));
    } else if (name == QLatin1String("menu")) { // three bars
        for (qreal y : { 0.25, 0.5, 0.75 }) p.drawLine(u(0.15, y), u(0.85, y));
    } else if (name == QLatin1String("new_site")) { // a globe and a plus
        p.drawEllipse(u(0.38, 0.4), u(0.32), u(0.32));
        p.drawEllipse(u(0.38, 0.4), u(0.12), u(0.32));
        p.drawLine(u(0.06, 0.4), u(0.7, 0.4));
        plus_sign(p, u, 0.8, 0.8);
    } else if (name == QLatin1String("new_folder")) { // a folder and a plus
        const QPointF folder[] = { u(0.04, 0.2), u(0.3, 0.2), u(0.38, 0.3), u(0.7, 0.3), u(0.7, 0.72), u(0.04, 0.72) };
        p.drawPolygon(folder, 6);
        plus_sign(p, u, 0.8, 0.8);
    } else if (name == QLatin1String("delete")) { // a cross
        // The cross uses a thicker pen, at least 2 pixels or 0.16 of the box.
        pen.setWidthF(std::max<qreal>(2.0, u(0.16)));
        p.setPen(pen);
        p.drawLine(u(0.2, 0.2), u(0.8, 0.8));
        p.drawLine(u(0.8, 0.2), u(0.2, 0.8));
    } else if (name == QLatin1String("duplicate")) { // two sheets
        p.drawRect(u.rect(0.12, 0.08, 0.48, 0.58));
        p.setBrush(ink);
        // The second sheet is filled and drawn last, so it covers the overlap with the outlined
        // first one.
        p.drawRect(u.rect(0.4, 0.34, 0.48, 0.58));
    } else if (name == QLatin1String("rename")) { // a pencil over a line
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        const QPointF body[] = { u(0.24, 0.6), u(0.66, 0.18), u(0.8, 0.32), u(0.38, 0.74) };
        p.drawPolygon(body, 4);
        const QPointF tip[] = { u(0.2, 0.64), u(0.34, 0.78), u(0.12, 0.86) };
        p.drawPolygon(tip, 3);
        // Back to the stroking pen, set aside while the pencil was filled, for the line under it.
        p.setPen(pen);
        p.drawLine(u(0.5, 0.92), u(0.92, 0.92));
    } else if (name == QLatin1String("advanced")) { // three sliders
        const qreal knobs[] = { 0.32, 0.68, 0.46 };
        for (int i = 0; i < 3; ++i) {
            // Rows at 0.2, 0.5 and 0.8, each knob at its own position along its row.
            const qreal y = 0.2 + 0.3 * i;
            p.setPen(pen);
            p.drawLine(u(0.08, y), u(0.92, y));
            p.setPen(Qt::NoPen);
            p.setBrush(ink);
            p.drawEllipse(u(knobs[i], y), u(0.12), u(0.12));
        }
    } else if (name == QLatin1String("connect")) { // a plug
        p.drawLine(u(0.38, 0.06), u(0.38, 0.3));
        p.drawLine(u(0.62, 0.06), u(0.62, 0.3));
        p.setBrush(ink);
        p.drawRoundedRect(u.rect(0.24, 0.3, 0.52, 0.34), u(0.08), u(0.08));
        p.drawLine(u(0.5, 0.64), u(0.5, 0.94));
    } else if (name == QLatin1String("disconnect")) { // a plug pulled out, and a slash
        p.drawLine(u(0.3, 0.02), u(0.3, 0.2));
        p.drawLine(u(0.5, 0.02), u(0.5, 0.2));
        p.setBrush(ink);
        p.drawRoundedRect(u.rect(0.18, 0.2, 0.44, 0.28), u(0.06), u(0.06));
        p.drawLine(u(0.4, 0.48), u(0.4, 0.62));
        p.drawLine(u(0.54, 0.94), u(0.54, 0.8));
        p.drawRect(u.rect(0.36, 0.7, 0.36, 0.1));
        p.drawLine(u(0.92, 0.08), u(0.08, 0.92));
    } else if (name == QLatin1String("store")) { // a disk
        const QPointF disk[] = { u(0.1, 0.1), u(0.76, 0.1), u(0.9, 0.24), u(0.9, 0.9), u(0.1, 0.9) };
        p.setBrush(ink);
        p.drawPolygon(disk, 5);
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        // Clear mode punches the label and the shutter out of the filled disk; on the glyph layer
        // they become transparent and show the button face beneath.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.drawRect(u.rect(0.28, 0.16, 0.36, 0.2));
        p.drawRect(u.rect(0.24, 0.54, 0.52, 0.3));
        // Restored so any drawing after this one blends again instead of clearing.
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    } else if (name == QLatin1String("hide")) { // down to the tray
        arrow(p, u, { 0.5, 0.06 }, { 0.5, 0.62 });
        p.drawLine(u(0.14, 0.88), u(0.86, 0.88));
    } else {
        return false;
    }
    return true;
}

// The face colour of a command whose meaning has a colour of its own.
QColor command_face(const QString& glyph, QColor base)
{
    // Connect and disconnect keep a green and a red face in every pack; other commands take the
    // pack's base colour.
    if (glyph == QLatin1String("connect")) return QColor(0x1f, 0x66, 0x32);
    if (glyph == QLatin1String("disconnect")) return QColor(0xa0, 0x32, 0x28);
    return base;
}

// The glyph of a "<face>/<glyph>" style on its face: centred on a tool button, at the left end of
// a wide button (its caption goes to the right), one pixel down and right when pressed.
bool draw_glyph_on(QImage& image, const QString& glyph, bool pressed)
{
    const int w = image.width(), h = image.height();
    // A button more than twice as wide as high is wide: its glyph is 10 pixels shorter than the
    // height. Otherwise the glyph takes 0.6 of the shorter side, or 0.67 up to 30 pixels high;
    // 100x24 gives a 14 pixel glyph, 24x24 one of about 16.
    const qreal side = w > 2 * h ? h - 10 : std::min(w, h) * (h > 30 ? 0.6 : 0.67);
    // A wide button's glyph sits 6 pixels from the left and is centred vertically, leaving the
    // right for the caption; otherwise it is centred both ways.
    QRectF box = w > 2 * h ? QRectF(6, (h - side) / 2, side, side) : QRectF((w - side) / 2, (h - side) / 2, side, side);
    if (pressed) box.translate(1, 1);
    // The glyph is drawn on its own transparent layer, so the clearing in the disk glyph cuts only
    // the glyph and never the face under it.
    QImage layer(image.size(), QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    QPainter lp(&layer);
    // An unknown glyph name leaves the image untouched and makes draw report the style as unknown.
    if (!draw_glyph(lp, glyph, box, Qt::white)) return false;
    lp.end();
    QPainter(&image).drawImage(0, 0, layer);
    return true;
}

QImage draw(const QString& full_style, int w, int h, QColor base)
{
    // "button_pressed/connect" splits into the face style "button_pressed" and the glyph
    // "connect"; with no slash the glyph is empty.
    const QString style = full_style.section(u'/', 0, 0);
    const QString glyph = full_style.section(u'/', 1);
    if (!glyph.isEmpty()) {
        // Glyphs go only on button and tool button faces; any other face with a glyph gives a null
        // image and so an error in main.
        if (!style.startsWith(QLatin1String("button")) && !style.startsWith(QLatin1String("tool_button"))) return {};
        // The face alone is drawn first, in the command's own colour when it has one.
        QImage image = draw(style, w, h, command_face(glyph, base));
        // The pressed offset of the glyph follows the face style's "_pressed" suffix.
        if (image.isNull() || !draw_glyph_on(image, glyph, style.endsWith(QLatin1String("_pressed")))) return {};
        return image;
    }
    QImage image(w, h, QImage::Format_ARGB32);
    // White under every style unless the style fills the image itself; antialiasing stays off so
    // fills end on whole pixels.
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    const QRectF all(0, 0, w, h);
    const bool pressed = style.endsWith(QLatin1String("_pressed"));
    // Pressed faces are drawn 40 percent darker than the base.
    const QColor face = pressed ? base.darker(140) : base;

    if (style == QLatin1String("background") || style == QLatin1String("status_background")) {
        QLinearGradient body(0, 0, 0, h);
        body.setColorAt(0, base.lighter(260));
        body.setColorAt(1, QColor(0xf4, 0xf6, 0xf8));
        p.fillRect(all, body);
        // The status window's labels are white: its dark band reaches below them, to its list.
        const qreal band = style == QLatin1String("status_background") ? 89 : 26;
        p.fillRect(QRectF(0, 0, w, band), base);
        p.fillRect(QRectF(0, band, w, 1), base.darker(150));
        p.setPen(base.darker(150));
        // The border is drawn to w - 1 and h - 1, so the one pixel pen stays inside the image.
        p.drawRect(QRectF(0, 0, w - 1, h - 1));
    } else if (style.startsWith(QLatin1String("button")) || style.startsWith(QLatin1String("tool_button"))) {
        // Black shows outside the rounded corners; the face runs from lighter at the top to the
        // face colour at the bottom.
        image.fill(Qt::black);
        QLinearGradient g(0, 0, 0, h);
        // Light enough to read as raised, dark enough for white text.
        g.setColorAt(0, face.lighter(pressed ? 110 : 120));
        g.setColorAt(1, face);
        rounded(p, all, 4, g);
    } else if (style == QLatin1String("mask_rounded")) {
        // Masks are white shapes on black: a rounded rectangle, or the ellipse below.
        image.fill(Qt::black);
        rounded(p, all, 4, Qt::white);
    } else if (style == QLatin1String("mask_round")) {
        image.fill(Qt::black);
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        // Shrunk by one pixel so the ellipse's right and bottom edges stay inside the image.
        p.drawEllipse(all.adjusted(0, 0, -1, -1));
    } else if (style.startsWith(QLatin1String("title_"))) {
        image.fill(Qt::black);
        p.setPen(Qt::NoPen);
        p.setBrush(pressed ? base.lighter(160) : base.lighter(130));
        p.drawEllipse(all.adjusted(0, 0, -1, -1));
        p.setPen(QPen(Qt::white, 2));
        // A close style draws a cross; any other title style a bar near the bottom.
        if (style.startsWith(QLatin1String("title_close"))) {
            p.drawLine(QPointF(5, 5), QPointF(w - 6, h - 6));
            p.drawLine(QPointF(w - 6, 5), QPointF(5, h - 6));
        } else {
            p.drawLine(QPointF(4, h - 6), QPointF(w - 5, h - 6));
        }
    } else if (style == QLatin1String("combo_left")) {
        // The three combo pieces join edge to edge: the left has left, top and bottom borders, the
        // middle only top and bottom.
        p.fillRect(all, Qt::white);
        p.fillRect(QRectF(0, 0, 1, h), base.darker(120));
        p.fillRect(QRectF(0, 0, w, 1), base.darker(120));
        p.fillRect(QRectF(0, h - 1, w, 1), base.darker(120));
    } else if (style == QLatin1String("combo_middle")) {
        p.fillRect(all, Qt::white);
        p.fillRect(QRectF(0, 0, w, 1), base.darker(120));
        p.fillRect(QRectF(0, h - 1, w, 1), base.darker(120));
    } else if (style == QLatin1String("combo_right")) {
        p.fillRect(all, face);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        // A white triangle pointing down, between 40 and 65 percent of the height.
        const QPointF arrow[] = { { w * 0.25, h * 0.4 }, { w * 0.75, h * 0.4 }, { w * 0.5, h * 0.65 } };
        p.drawPolygon(arrow, 3);
    } else if (style.startsWith(QLatin1String("list_border"))) {
        p.fillRect(all, base.darker(120));
    } else if (style == QLatin1String("tree_site")) {
        // The tree pictures use fixed coordinates for a 16 pixel square and ignore w and h.
        p.setPen(QPen(base, 1));
        p.setBrush(base.lighter(170));
        p.drawEllipse(QRectF(1, 1, 13, 13));
        p.drawLine(QPointF(1, 7.5), QPointF(14, 7.5));
        p.drawLine(QPointF(7.5, 1), QPointF(7.5, 14));
    } else if (style == QLatin1String("tree_top")) {
        // The whole list: a filled globe, set apart from the sites' open ones.
        p.setPen(QPen(base.darker(130), 1));
        p.setBrush(base);
        p.drawEllipse(QRectF(1, 1, 13, 13));
        p.setPen(QPen(QColor(0xe8, 0xf0, 0xfa), 1));
        p.drawLine(QPointF(2, 7.5), QPointF(13, 7.5));
        p.drawLine(QPointF(7.5, 2), QPointF(7.5, 13));
    } else if (style == QLatin1String("tree_folder")) {
        const QColor folder(0xd8, 0xa8, 0x3c);
        p.fillRect(QRectF(1, 3, 6, 2), folder.darker(120));
        p.fillRect(QRectF(1, 5, 14, 9), folder);
    } else if (style == QLatin1String("splash")) {
        image.fill(splash_cut_out);
        QLinearGradient g(0, 0, w, h);
        // Light towards the bottom right, where the blue version text goes.
        g.setColorAt(0, base.lighter(150));
        g.setColorAt(1, QColor(0xe8, 0xee, 0xf6));
        // The card is inset by one pixel on the right and bottom, so its corners show the fill
        // colour beside it.
        rounded(p, all.adjusted(0, 0, -1, -1), 18, g);
        // A stylised map: a few routes between points.
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(QPen(base.darker(115), 3));
        // Four points placed as fractions of the size, joined in order and marked by white dots.
        const QPointF points[] = { { w * 0.18, h * 0.7 }, { w * 0.35, h * 0.35 }, { w * 0.55, h * 0.55 }, { w * 0.78, h * 0.25 } };
        p.drawPolyline(points, 4);
        p.setBrush(Qt::white);
        for (const QPointF& point : points) p.drawEllipse(point, 6, 6);
    } else if (style == QLatin1String("app")) {
        // The application picture keeps a transparent background around its rounded square.
        image.fill(Qt::transparent);
        p.setRenderHint(QPainter::Antialiasing, true);
        rounded(p, all.adjusted(1, 1, -1, -1), 6, base);
        p.setPen(QPen(Qt::white, 3));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(8, 8, 14, 14));
        p.drawLine(QPointF(19, 19), QPointF(25, 25));
    } else if (style == QLatin1String("check_in") || style == QLatin1String("check_out")) {
        image.fill(Qt::transparent);
        p.setPen(QPen(base.darker(130), 1));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(1, 1, 13, 13));
        if (style == QLatin1String("check_in")) {
            // Only the checked state fills the inner square.
            p.fillRect(QRectF(4, 4, 8, 8), base);
        }
    } else {
        // A style not known here gives a null image, which main reports with the line number.
        return {};
    }
    return image;
}

int fail(const QString& what)
{
    // Returns 1 so main can return the result as its exit status.
    std::fprintf(stderr, "qm_lang_art: %s\n", qPrintable(what));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Exactly four arguments are needed: the art table, the language, the pack source and the
    // output folder.
    if (argc != 5) return fail(QStringLiteral("usage: qm_lang_art <art.txt> <language> <source> <output>"));
    const QString art = QString::fromLocal8Bit(argv[1]);
    const QString language = QString::fromLocal8Bit(argv[2]);
    const QDir source(QString::fromLocal8Bit(argv[3]));
    const QDir out(QString::fromLocal8Bit(argv[4]));
    // Both picture folders are made up front, since the saves below write straight into them.
    if (!QDir().mkpath(out.filePath(QStringLiteral("bmp"))) || !QDir().mkpath(out.filePath(QStringLiteral("ico"))))
        return fail(QStringLiteral("cannot make ") + out.path());

    // Resource alias -> file.
    std::map<QString, QString> files;
    QDirIterator walk(source.path(), QDir::Files, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        // Every file of the pack source is keyed by its relative path, which also serves as its
        // resource alias; the std::map keeps the list sorted.
        files[source.relativeFilePath(path)] = path;
    }

    QFile table(art);
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text)) return fail(QStringLiteral("cannot read ") + art);
    const QColor base = base_color(language);
    int line_number = 0;
    while (!table.atEnd()) {
        ++line_number;
        const QString line = QString::fromUtf8(table.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1String("//"))) continue;
        // Fields are split on tabs with empty ones dropped, so runs of tabs separate like one; a
        // line holds kind, ids, width, height and style.
        const QStringList f = line.split(u'\t', Qt::SkipEmptyParts);
        if (f.size() != 5 || (f[0] != QLatin1String("bmp") && f[0] != QLatin1String("ico")))
            return fail(QStringLiteral("%1:%2: malformed").arg(art).arg(line_number));
        // One image per line, saved under each comma separated id: ids "10,11" for bmp give
        // bmp/10.png and bmp/11.png.
        const QImage image = draw(f[4], f[2].toInt(), f[3].toInt(), base);
        if (image.isNull()) return fail(QStringLiteral("%1:%2: unknown style %3").arg(art).arg(line_number).arg(f[4]));
        for (const QString& id : f[1].split(u',')) {
            const QString alias = QStringLiteral("%1/%2.png").arg(f[0], id);
            // A checked-in file with the same alias wins, and an id met again on a later line
            // keeps the first picture, since that one is now in the map too.
            if (files.count(alias)) continue; // checked in
            const QString path = out.filePath(alias);
            if (!image.save(path)) return fail(QStringLiteral("cannot write ") + path);
            files[alias] = path;
        }
    }

    QFile qrc(out.filePath(QStringLiteral("lang.qrc")));
    if (!qrc.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return fail(QStringLiteral("cannot write ") + qrc.fileName());
    QTextStream s(&qrc);
    s << "<RCC>\n<qresource prefix=\"/\">\n";
    for (const auto& [alias, path] : files)
        s << "<file alias=\"" << alias.toHtmlEscaped() << "\">" << path.toHtmlEscaped() << "</file>\n";
    s << "</qresource>\n</RCC>\n";
    return s.status() == QTextStream::Ok ? 0 : 1;
}
