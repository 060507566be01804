#include "gui/dialogs/message_box.hpp"

#include "desktop/lang_pack.hpp"

#include <QMessageBox>

void ShowDialogMessage(QWidget* parent, const QString& text)
{
    QMessageBox box(QMessageBox::Warning, lang::text(141), text, QMessageBox::Ok, parent);
    box.exec();
}
