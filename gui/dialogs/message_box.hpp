#pragma once
// The dialogs' message boxes: OK only, with the program's caption (language text 141).

#include <QString>

class QWidget;

void ShowDialogMessage(QWidget* parent, const QString& text);
