#pragma once
// The program's message boxes: wide enough that the window manager shows their caption whole
// beside its own buttons, however short the text (a narrow box cut "Quillmap" down to "Q...").

#include <QMessageBox>
#include <QString>

class QWidget;

// Room the caption is given beyond its own width: the window manager's icon and buttons.
inline constexpr int message_caption_room = 160;
// No box is narrower than this.
inline constexpr int message_box_min_width = 300;

// Runs a modal message box and returns the button pressed.
QMessageBox::StandardButton RunMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                                          const QString& text, QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// A dialog's message: OK only, with the program's caption (language text 141).
void ShowDialogMessage(QWidget* parent, const QString& text);
