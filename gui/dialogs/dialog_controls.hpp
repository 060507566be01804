#pragma once
// Access to a template's controls by number for the dialogs of this folder: texts, clicks, check
// states and enabling, each doing nothing for a control the template lacks.

#include <QString>

#include <functional>

class QWidget;

namespace dialog_controls {

// The text of a label, button or check box.
void set_text(QWidget* dialog, int id, const QString& text);
// Runs `handler` when button `id` is clicked.
void on_click(QWidget* dialog, int id, std::function<void()> handler);
// The check state of check box `id` (0 when missing), and setting it.
int check(QWidget* dialog, int id);
void set_check(QWidget* dialog, int id, int state);
void enable(QWidget* dialog, int id, bool on);

} // namespace dialog_controls
