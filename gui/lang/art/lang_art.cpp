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

#include <cstdio>
#include <map>

namespace {

// Each pack has its own hue, so a picture shows which pack it came from.
QColor base_color(const QString& language)
{
    return language == QLatin1String("kor") ? QColor(0x1f, 0x6f, 0x62) : QColor(0x24, 0x4f, 0x84);
}

const QColor splash_cut_out(12, 41, 80);

void rounded(QPainter& p, QRectF r, qreal radius, const QBrush& brush)
{
    p.setPen(Qt::NoPen);
    p.setBrush(brush);
    p.drawRoundedRect(r, radius, radius);
}

QImage draw(const QString& style, int w, int h, QColor base)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    const QRectF all(0, 0, w, h);
    const bool pressed = style.endsWith(QLatin1String("_pressed"));
    const QColor face = pressed ? base.darker(140) : base;

    if (style == QLatin1String("background")) {
        QLinearGradient body(0, 0, 0, h);
        body.setColorAt(0, base.lighter(260));
        body.setColorAt(1, QColor(0xf4, 0xf6, 0xf8));
        p.fillRect(all, body);
        p.fillRect(QRectF(0, 0, w, 26), base);
        p.fillRect(QRectF(0, 26, w, 1), base.darker(150));
        p.setPen(base.darker(150));
        p.drawRect(QRectF(0, 0, w - 1, h - 1));
    } else if (style.startsWith(QLatin1String("button")) || style.startsWith(QLatin1String("tool_button"))) {
        image.fill(Qt::black);
        QLinearGradient g(0, 0, 0, h);
        g.setColorAt(0, face.lighter(pressed ? 110 : 135));
        g.setColorAt(1, face);
        rounded(p, all, 4, g);
        if (style.startsWith(QLatin1String("tool_button"))) {
            p.setBrush(QColor(255, 255, 255, 200));
            const qreal d = std::min(w, h) * 0.45;
            p.drawEllipse(QRectF((w - d) / 2, (h - d) / 2, d, d));
        }
    } else if (style == QLatin1String("mask_rounded")) {
        image.fill(Qt::black);
        rounded(p, all, 4, Qt::white);
    } else if (style == QLatin1String("mask_round")) {
        image.fill(Qt::black);
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(all.adjusted(0, 0, -1, -1));
    } else if (style.startsWith(QLatin1String("title_"))) {
        image.fill(Qt::black);
        p.setPen(Qt::NoPen);
        p.setBrush(pressed ? base.lighter(160) : base.lighter(130));
        p.drawEllipse(all.adjusted(0, 0, -1, -1));
        p.setPen(QPen(Qt::white, 2));
        if (style.startsWith(QLatin1String("title_close"))) {
            p.drawLine(QPointF(5, 5), QPointF(w - 6, h - 6));
            p.drawLine(QPointF(w - 6, 5), QPointF(5, h - 6));
        } else {
            p.drawLine(QPointF(4, h - 6), QPointF(w - 5, h - 6));
        }
    } else if (style == QLatin1String("combo_left")) {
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
        const QPointF arrow[] = { { w * 0.25, h * 0.4 }, { w * 0.75, h * 0.4 }, { w * 0.5, h * 0.65 } };
        p.drawPolygon(arrow, 3);
    } else if (style.startsWith(QLatin1String("list_border"))) {
        p.fillRect(all, base.darker(120));
    } else if (style == QLatin1String("tree_site")) {
        p.setPen(QPen(base, 1));
        p.setBrush(base.lighter(170));
        p.drawEllipse(QRectF(1, 1, 13, 13));
        p.drawLine(QPointF(1, 7.5), QPointF(14, 7.5));
        p.drawLine(QPointF(7.5, 1), QPointF(7.5, 14));
    } else if (style == QLatin1String("tree_folder") || style == QLatin1String("tree_top")) {
        const QColor folder = style == QLatin1String("tree_top") ? base : QColor(0xd8, 0xa8, 0x3c);
        p.fillRect(QRectF(1, 3, 6, 2), folder.darker(120));
        p.fillRect(QRectF(1, 5, 14, 9), folder);
    } else if (style == QLatin1String("splash")) {
        image.fill(splash_cut_out);
        QLinearGradient g(0, 0, w, h);
        // Light towards the bottom right, where the blue version text goes.
        g.setColorAt(0, base.lighter(150));
        g.setColorAt(1, QColor(0xe8, 0xee, 0xf6));
        rounded(p, all.adjusted(0, 0, -1, -1), 18, g);
        // A stylised map: a few routes between points.
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(QPen(base.darker(115), 3));
        const QPointF points[] = { { w * 0.18, h * 0.7 }, { w * 0.35, h * 0.35 }, { w * 0.55, h * 0.55 }, { w * 0.78, h * 0.25 } };
        p.drawPolyline(points, 4);
        p.setBrush(Qt::white);
        for (const QPointF& point : points) p.drawEllipse(point, 6, 6);
    } else if (style == QLatin1String("app")) {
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
            p.fillRect(QRectF(4, 4, 8, 8), base);
        }
    } else {
        return {};
    }
    return image;
}

int fail(const QString& what)
{
    std::fprintf(stderr, "qm_lang_art: %s\n", qPrintable(what));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) return fail(QStringLiteral("usage: qm_lang_art <art.txt> <language> <source> <output>"));
    const QString art = QString::fromLocal8Bit(argv[1]);
    const QString language = QString::fromLocal8Bit(argv[2]);
    const QDir source(QString::fromLocal8Bit(argv[3]));
    const QDir out(QString::fromLocal8Bit(argv[4]));
    if (!QDir().mkpath(out.filePath(QStringLiteral("bmp"))) || !QDir().mkpath(out.filePath(QStringLiteral("ico"))))
        return fail(QStringLiteral("cannot make ") + out.path());

    // Resource alias -> file.
    std::map<QString, QString> files;
    QDirIterator walk(source.path(), QDir::Files, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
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
        const QStringList f = line.split(u'\t', Qt::SkipEmptyParts);
        if (f.size() != 5 || (f[0] != QLatin1String("bmp") && f[0] != QLatin1String("ico")))
            return fail(QStringLiteral("%1:%2: malformed").arg(art).arg(line_number));
        const QImage image = draw(f[4], f[2].toInt(), f[3].toInt(), base);
        if (image.isNull()) return fail(QStringLiteral("%1:%2: unknown style %3").arg(art).arg(line_number).arg(f[4]));
        for (const QString& id : f[1].split(u',')) {
            const QString alias = QStringLiteral("%1/%2.png").arg(f[0], id);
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
