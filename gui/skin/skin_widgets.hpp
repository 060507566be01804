#pragma once
// The skinned control classes that dialog templates may name.

#include <QString>
#include <QWidget>

// A new control of class `class_name` ("CxSkinButton", "CButtonST", "CLabel", "CProgressCtrlST",
// "CBitComboBox", "VARAriz"), or nullptr for any other class.
QWidget* create_skin_widget(const QString& class_name, QWidget* parent);
