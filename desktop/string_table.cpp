/*
 * Parses string-table files line by line into the shared id-to-text map. Each rejected line gets a
 * problem naming its file and line. The first text given for an id is kept, even across files.
 */
#include "desktop/string_table.hpp"

#include <optional>

namespace lang {
namespace {

// The text with its escapes resolved; nullopt when an escape is unknown.
std::optional<QString> unescape(const QString& raw)
{
    QString out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QChar c = raw[i];
        if (c != u'\\') {
            out += c;
            continue;
        }
        // A backslash as the last character has nothing to escape.
        if (++i == raw.size()) return std::nullopt;
        switch (raw[i].unicode()) {
        case u'n': out += u'\n'; break;
        case u't': out += u'\t'; break;
        case u'\\': out += u'\\'; break;
        default: return std::nullopt;
        }
    }
    return out;
}

} // namespace

void string_table::add(const QByteArray& content, const QString& name)
{
    const QList<QByteArray> lines = content.split('\n');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        QByteArray line = lines[n];
        // Strips the carriage return of CRLF files.
        if (line.endsWith('\r')) line.chop(1);
        // Whitespace-only lines count as blank; '#' marks a comment only in the first column.
        if (line.trimmed().isEmpty() || line.startsWith('#')) continue;
        const auto where = QStringLiteral("%1:%2: ").arg(name).arg(n + 1);
        const qsizetype tab = line.indexOf('\t');
        bool number = false;
        // Only the first tab splits the line. With the tab at position 0, or with no tab, number
        // stays false; later tabs stay in the text.
        const int id = tab > 0 ? line.left(tab).toInt(&number) : 0;
        if (!number || id < 0) {
            problems << where + QStringLiteral("no \"<id><TAB><text>\"");
            continue;
        }
        const std::optional<QString> text = unescape(QString::fromUtf8(line.mid(tab + 1)));
        if (!text) {
            problems << where + QStringLiteral("unknown escape");
            continue;
        }
        // Checked after unescaping, so a line with a bad escape and a repeated id reports only its
        // escape.
        if (texts.contains(id)) {
            problems << where + QStringLiteral("id %1 given again").arg(id);
            continue;
        }
        texts.insert(id, *text);
    }
}

} // namespace lang
