#pragma once
// VARAriz: an edit control that adds nothing to the toolkit's own. Templates may name it; no dialog
// of the program does yet.

#include <QLineEdit>

class VARAriz : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
};
