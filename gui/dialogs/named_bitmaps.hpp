#pragma once
// The bitmaps the program keeps by name, not in a language pack: the progress bar's filled and
// empty images and the background of the progress dialogs (mounting, update).

class CProgressCtrlST;
class QWidget;

// Gives the bar the two images and the range 0 to 100.
void SetNamedProgressBitmaps(CProgressCtrlST* bar);
// Copies the background at the dialog's top-left corner in its own size; call from paintEvent.
void PaintNamedBackground(QWidget* dialog);
