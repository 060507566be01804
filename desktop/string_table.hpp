#pragma once
// The string table of a language pack: UTF-8 lines "<id><TAB><text>". Blank lines and lines
// starting with '#' are skipped. In the text, "\n", "\t" and "\\" stand for a line end, a tab
// and a backslash.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

namespace lang {

struct string_table {
    QHash<int, QString> texts;
    // One line per malformed line or repeated id ("<file>:<line>: ...").
    QStringList problems;

    // Adds the lines of one file; `name` only labels the problems.
    void add(const QByteArray& content, const QString& name);
};

} // namespace lang
