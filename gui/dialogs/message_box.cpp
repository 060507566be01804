#include "gui/dialogs/message_box.hpp"

#include "desktop/lang_pack.hpp"

#include <QGridLayout>
#include <QSpacerItem>

#include <algorithm>

QMessageBox::StandardButton RunMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                                          const QString& text, QMessageBox::StandardButtons buttons)
{
    QMessageBox box(icon, caption, text, buttons, parent);
    // The box sizes itself to its text; a spacer across its grid holds it wide enough for the
    // caption the window manager draws in the title bar.
    const int width = std::max(message_box_min_width, box.fontMetrics().horizontalAdvance(caption) + message_caption_room);
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void ShowDialogMessage(QWidget* parent, const QString& text)
{
    RunMessageBox(parent, QMessageBox::Warning, lang::text(141), text);
}
