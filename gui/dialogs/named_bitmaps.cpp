/*
 * Loads the progress bar's filled and empty images and the mounting dialog's background from fixed
 * Qt resource paths. The bar's range is set to 0..100, the percent scale the mounting dialog
 * reports in. A null bar is ignored.
 */
#include "gui/dialogs/named_bitmaps.hpp"

#include "gui/skin/bitmap_progress.hpp"

#include <QPainter>
#include <QPixmap>

void SetNamedProgressBitmaps(CProgressCtrlST* bar)
{
    if (!bar) return;
    bar->SetBitmap(QPixmap(QStringLiteral(":/quillmap/IDB_BMP_PROGRESS.png")));
    bar->SetEmptyBitmap(QPixmap(QStringLiteral(":/quillmap/IDB_BMP_PROGRESS_EMPTY.png")));
    bar->setRange(0, 100);
    bar->update();
}

void PaintNamedBackground(QWidget* dialog)
{
    QPainter painter(dialog);
    painter.drawPixmap(0, 0, QPixmap(QStringLiteral(":/quillmap/IDB_UPDATE_DLG_BG.png")));
}
