/*
 * Maps a widget class name from a dialog template to a new skinned widget with the given parent;
 * any other name yields nullptr.
 */
#include "gui/skin/skin_widgets.hpp"

#include "gui/skin/bit_combo.hpp"
#include "gui/skin/bitmap_progress.hpp"
#include "gui/skin/icon_check.hpp"
#include "gui/skin/label.hpp"
#include "gui/skin/plain_edit.hpp"
#include "gui/skin/skin_button.hpp"

QWidget* create_skin_widget(const QString& class_name, QWidget* parent)
{
    // Names must match exactly, case included.
    if (class_name == QLatin1String("CxSkinButton")) return new CxSkinButton(parent);
    if (class_name == QLatin1String("CButtonST")) return new CButtonST(parent);
    if (class_name == QLatin1String("CLabel")) return new CLabel(parent);
    if (class_name == QLatin1String("CProgressCtrlST")) return new CProgressCtrlST(parent);
    if (class_name == QLatin1String("CBitComboBox")) return new CBitComboBox(parent);
    if (class_name == QLatin1String("VARAriz")) return new VARAriz(parent);
    return nullptr;
}
