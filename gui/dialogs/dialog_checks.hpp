#pragma once
// The checks the dialogs make on what the user typed, and the combo search the status window
// finds a site's entry with. No widgets here, so each rule is tested on its own.

#include <QString>
#include <QStringList>

#include <optional>

// An edit's text as an integer: blanks around it, an optional sign and decimal digits that fit
// an int; anything else is no integer.
std::optional<int> ParseIntText(const QString& text);

// What a dialog shows before putting the focus back on an edit whose text is no integer in the
// range (both texts of the dialog framework, not of the language packs).
QString IntegerPrompt();
QString IntegerRangePrompt(int min, int max);

// The integer in [min, max] typed in an edit, or the prompt to show.
struct IntField {
    std::optional<int> value;
    QString prompt; // empty when value holds
};
IntField CheckIntRange(const QString& text, int min, int max);

// Range of the advanced site options.
inline constexpr int conn_time_min = 1, conn_time_max = 60;
inline constexpr int conn_num_min = 1, conn_num_max = 10;

// The options dialog's logging group: 0 when it may be stored, else the language text to show:
// 186 for no folder while logging is on, or a folder too long for the options record at all
// (it would be stored cut, naming another folder); 286 for no size above 0 while logging is on.
inline constexpr int log_folder_max_bytes = 259;
int CheckLogOptions(bool writeLog, const QString& folder, int maxSizeKB);

// The index of the first item that starts with text, ignoring case, searching from the item after
// `after` to the end and then from the first item up to `after` itself; -1 when none does.
// `after` -1 searches the whole list from the first item.
int FindStringPrefix(const QStringList& items, int after, const QString& text);
