/*
 * Each helper finds the control through lang::ctl by the template's number. It does nothing when
 * no control of the needed type exists, so dialogs may call it for any id.
 */
#include "gui/dialogs/dialog_controls.hpp"

#include "desktop/lang_pack.hpp"

#include <QAbstractButton>
#include <QLabel>

namespace dialog_controls {

void set_text(QWidget* dialog, int id, const QString& text)
{
    // Buttons, check boxes among them, are tried before labels.
    if (auto* button = lang::ctl<QAbstractButton>(dialog, id))
        button->setText(text);
    else if (auto* label = lang::ctl<QLabel>(dialog, id))
        label->setText(text);
}

void on_click(QWidget* dialog, int id, std::function<void()> handler)
{
    if (auto* button = lang::ctl<QAbstractButton>(dialog, id))
        QObject::connect(button, &QAbstractButton::clicked, dialog, [handler = std::move(handler)] { handler(); });
}

int check(QWidget* dialog, int id)
{
    auto* box = lang::ctl<QAbstractButton>(dialog, id);
    return box && box->isChecked() ? 1 : 0;
}

void set_check(QWidget* dialog, int id, int state)
{
    if (auto* box = lang::ctl<QAbstractButton>(dialog, id)) {
        box->setChecked(state != 0);
        box->update();
    }
}

void enable(QWidget* dialog, int id, bool on)
{
    if (auto* control = lang::ctl<QWidget>(dialog, id))
        control->setEnabled(on);
}

} // namespace dialog_controls
