/*
 * Checks typed text with no widgets involved: integer parsing, range prompts, the logging group's
 * rules and a wrapping prefix search over combo items.
 */
#include "gui/dialogs/dialog_checks.hpp"

#include <limits>

std::optional<int> ParseIntText(const QString& text)
{
    const QString t = text.trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-'))
        negative = t[i++] == u'-';
    if (i == t.size())
        return std::nullopt;
    long long value = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < u'0' || t[i] > u'9')
            return std::nullopt;
        value = value * 10 + (t[i].unicode() - u'0');
        // Accumulation is allowed up to INT_MAX + 1, the magnitude "-2147483648" needs. The check
        // runs after every digit, so long long never overflows.
        if (value > std::numeric_limits<int>::max() + 1LL)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    // The sign is applied first, so "2147483648" is refused here while "-2147483648" passes as
    // INT_MIN.
    if (value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(value);
}

QString IntegerPrompt() { return QStringLiteral("Please enter an integer."); }

QString IntegerRangePrompt(int min, int max)
{
    return QStringLiteral("Please enter an integer between %1 and %2.").arg(min).arg(max);
}

IntField CheckIntRange(const QString& text, int min, int max)
{
    std::optional<int> value = ParseIntText(text);
    if (!value)
        return {std::nullopt, IntegerPrompt()};
    if (*value < min || *value > max)
        return {std::nullopt, IntegerRangePrompt(min, max)};
    return {value, {}};
}

int CheckLogOptions(bool writeLog, const QString& folder, int maxSizeKB)
{
    // The folder's UTF-8 byte length is checked even with logging off, so an over-long folder is
    // refused either way.
    if (folder.toUtf8().size() > log_folder_max_bytes)
        return 186;
    if (!writeLog)
        return 0;
    if (folder.isEmpty())
        return 186;
    if (maxSizeKB <= 0)
        return 286;
    return 0;
}

int FindStringPrefix(const QStringList& items, int after, const QString& text)
{
    const int count = static_cast<int>(items.size());
    if (count == 0)
        return -1;
    // For example, with 3 items and after = 0 the search starts at 1 and tests 1, 2, 0. With after
    // = 2 it wraps to start at 0.
    int start = after < 0 || after >= count ? 0 : after + 1;
    for (int n = 0; n < count; ++n) {
        int i = (start + n) % count;
        if (items[i].startsWith(text, Qt::CaseInsensitive))
            return i;
    }
    return -1;
}
