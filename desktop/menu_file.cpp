/*
 * Parses a menu description, one tab-separated entry per line, into a QMenu tree. A stack of open
 * pop-ups sends each item, separator and nested pop-up to the innermost one. Labels written as #
 * and a number are read from the current pack's string table. Any bad line marks the whole build
 * failed and no menu is returned. When a problems list is given, each fault is added to it with
 * its 1-based line number.
 */
#include "desktop/menu_file.hpp"

#include "desktop/lang_pack.hpp"

#include <vector>

namespace lang {
namespace {

QString label_text(const QString& label)
{
    bool number = false;
    // "#12" gives text 12; "#x" or a plain label stays as written.
    const int id = label.startsWith(u'#') ? label.mid(1).toInt(&number) : 0;
    return number ? text(id) : label;
}

} // namespace

std::unique_ptr<QMenu> build_menu(const QByteArray& content, QWidget* parent, QStringList* problems)
{
    auto top = std::make_unique<QMenu>(parent);
    std::vector<QMenu*> open { top.get() };
    bool good = true;
    auto fail = [&](qsizetype line, const QString& what) {
        good = false;
        if (problems) *problems << QStringLiteral("line %1: %2").arg(line + 1).arg(what);
    };

    const QList<QByteArray> lines = content.split('\n');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QString line = QString::fromUtf8(lines[n]).trimmed();
        if (line.isEmpty() || line.startsWith(QStringLiteral("//"))) continue;
        const QStringList f = line.split(u'\t', Qt::SkipEmptyParts);
        const QString& kind = f[0];
        if (kind == QStringLiteral("popup") && f.size() == 2) {
            QMenu* popup = open.back()->addMenu(label_text(f[1]));
            open.push_back(popup);
        } else if (kind == QStringLiteral("item") && f.size() == 3) {
            bool number = false;
            const int command = f[1].toInt(&number);
            if (!number) {
                fail(n, QStringLiteral("command is no number"));
                continue;
            }
            open.back()->addAction(label_text(f[2]))->setData(command);
        } else if (kind == QStringLiteral("separator") && f.size() == 1) {
            open.back()->addSeparator();
        } else if (kind == QStringLiteral("end") && f.size() == 1 && open.size() > 1) {
            open.pop_back();
        } else {
            fail(n, QStringLiteral("unknown entry"));
        }
    }
    // Unclosed pop-ups are reported against the last line.
    if (open.size() != 1) fail(lines.size() - 1, QStringLiteral("pop-up without end"));
    // On failure the partly built menu is deleted when top goes out of scope.
    return good ? std::move(top) : nullptr;
}

} // namespace lang
