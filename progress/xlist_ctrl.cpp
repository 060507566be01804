/*
 * Shows a row-and-column list on a QTreeWidget and keeps each cell's extra state in custom data
 * roles on the row's item: check boxes, progress bars, drop-down choice lists, images, bold and
 * enabled flags, tooltips and one opaque value per row. The setters check row and column through
 * Cell, then write roles. A private delegate reads those roles to paint each cell in one of three
 * ways: as text with an optional box and image, as a progress bar, or, on a selected row, as a
 * combo cell with a button. Mouse presses toggle boxes or open a popup list, header clicks check
 * or clear a whole column, and an empty list shows a translated message.
 */
#include "progress/xlist_ctrl.hpp"

#include "desktop/lang_pack.hpp"
#include "progress/progress_texts.hpp"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QListWidget>
#include <QTimer>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>

namespace {

using enum CXListCtrl::CellRole;

int CheckState(const QModelIndex& index)
{
    // An absent role reads as -1, meaning the cell has no box; 0 is unchecked and 1 checked.
    const QVariant v = index.data(role_check);
    return v.isValid() ? v.toInt() : -1;
}

// The progress message with the percent in place of "%d" and "%" for "%%"; any other text stays
// as it is, so a message can never read more arguments than the one it is given.
QString FormatPercent(const QString& message, int percent)
{
    // With an empty message the label is only the number, such as "42%"; "Done %d%%" with 42 gives
    // "Done 42%", and a lone "%" at the end is copied as it is.
    if (message.isEmpty()) return QString::number(percent) + u'%';
    QString out;
    for (qsizetype i = 0; i < message.size(); ++i) {
        if (message[i] == u'%' && i + 1 < message.size() && message[i + 1] == u'd') {
            out += QString::number(percent);
            ++i;
        } else if (message[i] == u'%' && i + 1 < message.size() && message[i + 1] == u'%') {
            out += u'%';
            ++i;
        } else {
            out += message[i];
        }
    }
    return out;
}

// The box of a check-box cell: a square at the cell's left, centred vertically.
QRect CheckboxRect(const QRect& cell)
{
    // A row 20 high gets a 13-pixel box 3 pixels down, since (20 - 13) / 2 is 3; a row 10 high
    // gets a 6-pixel box.
    const int side = std::max(0, std::min(cell.height() - 4, 13));
    return QRect(cell.x() + 3, cell.y() + (cell.height() - side) / 2, side, side);
}

// The drop-down button of a combo cell: a square of the row's height at the cell's right end.
QRect DropDownRect(const QRect& cell)
{
    // The delegate and mousePressEvent both use this rectangle, so the clickable area matches the
    // painted button.
    const int side = cell.height();
    return QRect(cell.x() + cell.width() - side, cell.y(), side, side);
}

void DrawCheckbox(QPainter* p, const QWidget* widget, const QRect& box, int state)
{
    QStyleOptionButton option;
    option.rect = box;
    // Only state 1 draws the box ticked; 0 and any other value draw it empty.
    option.state = QStyle::State_Enabled | (state == 1 ? QStyle::State_On : QStyle::State_Off);
    widget->style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, p, widget);
}

// Installed as the view's only delegate, it paints every cell from the roles that the list's
// setters write.
class CellDelegate : public QStyledItemDelegate {
public:
    explicit CellDelegate(CXListCtrl* list)
        : QStyledItemDelegate(list)
        , list_(list)
    {
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QPalette& pal = list_->palette();
        // Rows from InsertItem carry explicit colours, so the palette fallback covers only items
        // that lack these roles.
        QColor text = index.data(Qt::ForegroundRole).isValid() ? index.data(Qt::ForegroundRole).value<QColor>()
                                                               : pal.color(QPalette::Active, QPalette::Text);
        QColor background = index.data(Qt::BackgroundRole).isValid()
                                ? index.data(Qt::BackgroundRole).value<QColor>()
                                : pal.color(QPalette::Active, QPalette::Base);
        const QVariant enabled = index.data(role_enabled);
        // Only an explicit false greys the text; an absent role counts as enabled, the same as in
        // GetEnabled.
        if (enabled.isValid() && !enabled.toBool()) text = pal.color(QPalette::Disabled, QPalette::Text);
        // The bar's light trough keeps the cell's own text colour, selected or not: the selection's
        // light text would vanish on it.
        const QColor cell_text = text;
        // A focused list uses the highlight colours. Without focus, a selected row is marked only
        // if ShowSelectionAlways is on, and otherwise it paints like any other row.
        if (option.state & QStyle::State_Selected) {
            if (list_->hasFocus()) {
                text = pal.color(QPalette::Active, QPalette::HighlightedText);
                background = pal.color(QPalette::Active, QPalette::Highlight);
            } else if (list_->ShowSelectionAlways()) {
                text = pal.color(QPalette::Active, QPalette::Text);
                background = pal.color(QPalette::Active, QPalette::Button);
            }
        }
        // DrawProgress changes the clip, font and pen, so the painter's state is restored for the
        // next cell.
        p->save();
        // A progress cell is drawn as a bar even if it also has a combo or box role; the combo
        // button appears only on selected rows.
        if (index.data(role_progress).toBool())
            DrawProgress(p, option.rect, index, cell_text, background);
        else if (index.data(role_combo).isValid() && (option.state & QStyle::State_Selected))
            DrawCombo(p, option, index, text, background);
        else
            DrawText(p, option, index, text, background);
        p->restore();
    }

private:
    void DrawProgress(QPainter* p, const QRect& cell, const QModelIndex& index, const QColor& text,
                      const QColor& background) const
    {
        const QPalette& pal = list_->palette();
        p->fillRect(cell, background);
        // The frame: 1 pixel in at the left, 2 at the right, 1 up from the bottom.
        const int left = cell.x() + 1, top = cell.y();
        const int right = cell.x() + cell.width() - 2, bottom = cell.y() + cell.height() - 1;  // exclusive
        // A frame under 4 pixels either way leaves only the background.
        if (right - left < 4 || bottom - top < 4) return;
        const QColor shadow = pal.color(QPalette::Active, QPalette::Dark);
        p->fillRect(QRect(left, top, right - left, 1), shadow);
        p->fillRect(QRect(left, bottom - 1, right - left, 1), shadow);
        p->fillRect(QRect(left, top, 1, bottom - top), shadow);
        p->fillRect(QRect(right - 1, top, 1, bottom - top), shadow);
        // The trough is light grey, with a black line along its inner top and left edges.
        p->fillRect(QRect(left + 1, top + 1, right - left - 2, bottom - top - 2), QColor(224, 224, 224));
        p->fillRect(QRect(left + 1, top + 1, right - left - 2, 1), Qt::black);
        p->fillRect(QRect(left + 1, top + 1, 1, bottom - top - 2), Qt::black);

        // The bar never leaves the frame, whatever percent it is given.
        const int percent = index.data(role_percent).toInt();
        // For a cell at 0,0 that is 100 by 20, the frame runs 1 to 98 by 0 to 19, so the inner
        // area is 94 wide and 16 high, starting at 3,2.
        const QRect inner(left + 2, top + 2, right - 1 - (left + 2), bottom - 1 - (top + 2));
        // The product is taken in 64 bits so a huge percent cannot overflow; with width 94, 50
        // gives 47, 150 clamps to 94 and a negative value gives 0.
        const int width = std::clamp(int(std::int64_t(inner.width()) * percent / 100), 0, inner.width());
        const QRect bar(inner.x(), inner.y(), width, inner.height());
        if (width > 0) p->fillRect(bar, pal.color(QPalette::Active, QPalette::Highlight));

        if (!index.data(role_show_message).toBool()) return;
        const QString label = FormatPercent(index.data(role_message).toString(), percent);
        const QRect frame(left, top, right - left, bottom - top);
        const int flags = Qt::AlignCenter | Qt::TextSingleLine;
        p->setFont(list_->font());
        // The label is drawn twice: clipped to the bar in the highlight text colour, then clipped
        // to the rest of the cell in the cell's own colour. This way the text changes colour where
        // the bar's edge crosses it.
        if (width > 0) {
            p->setClipRect(bar);
            p->setPen(pal.color(QPalette::Active, QPalette::HighlightedText));
            p->drawText(frame, flags, label);
        }
        p->setClipRegion(QRegion(cell).subtracted(QRegion(bar)));
        p->setPen(text);
        p->drawText(frame, flags, label);
    }

    void DrawCombo(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index, const QColor& text,
                   const QColor& background) const
    {
        const QPalette& pal = list_->palette();
        const QRect button = DropDownRect(option.rect);
        QStyleOptionViewItem rest = option;
        // The text ends one pixel before the button so the two never overlap.
        rest.rect.setRight(button.left() - 1);
        DrawText(p, rest, index, text, background);
        p->fillRect(button, pal.color(QPalette::Active, QPalette::Button));
        QStyleOption arrow;
        // The arrow sits 3 pixels inside the button on each side.
        arrow.rect = button.adjusted(3, 3, -3, -3);
        arrow.palette = pal;
        arrow.state = QStyle::State_Enabled;
        list_->style()->drawPrimitive(QStyle::PE_IndicatorArrowDown, &arrow, p, list_);
    }

    void DrawText(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index, const QColor& text,
                  const QColor& background) const
    {
        p->fillRect(option.rect, background);
        QRect area = option.rect.adjusted(2, 0, -2, 0);
        const int check = CheckState(index);
        // With a box, the text and image start 4 pixels past its right edge.
        if (check != -1) {
            const QRect box = CheckboxRect(option.rect);
            DrawCheckbox(p, list_, box, check);
            area.setLeft(box.right() + 4);
        }
        const QVariant image = index.data(role_image);
        // A negative index, or one past the end of Images(), draws no image, so a stale index
        // never reads outside the list.
        if (image.isValid() && image.toInt() >= 0 && image.toInt() < list_->Images().size()) {
            const int side = std::max(0, option.rect.height() - 2);
            const QRect place(area.x(), option.rect.y() + 1, side, side);
            p->drawPixmap(place, list_->Images()[image.toInt()]);
            area.setLeft(place.right() + 3);
        }
        QFont font = list_->font();
        font.setBold(index.data(role_bold).toBool());
        p->setFont(font);
        p->setPen(text);
        // The column's alignment comes from its heading; only the horizontal part is used, and
        // none falls back to left.
        const Qt::Alignment header =
            Qt::Alignment(list_->headerItem()->data(index.column(), Qt::TextAlignmentRole).toInt()) &
            Qt::AlignHorizontal_Mask;
        // Text too long for the area is cut with an ellipsis on the right.
        const QString shown =
            QFontMetrics(font).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, area.width());
        p->drawText(area, int(header ? header : Qt::AlignLeft) | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    }

    CXListCtrl* list_;
};

} // namespace

CXListCtrl::CXListCtrl(QWidget* parent)
    : QTreeWidget(parent)
{
    // With no columns InsertItem refuses rows, so InsertColumn must be called first.
    setColumnCount(0);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // The delegate takes the list as its parent, and the list deletes it.
    setItemDelegate(new CellDelegate(this));
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    connect(header(), &QHeaderView::sectionClicked, this, &CXListCtrl::OnHeaderClicked);
}

QTreeWidgetItem* CXListCtrl::Cell(int row, int column) const
{
    // Every column of a row shares one item, so the column is only range-checked; callers treat
    // nullptr as failure and return false, -1 or an empty value.
    if (row < 0 || row >= topLevelItemCount() || column < 0 || column >= columnCount()) return nullptr;
    return topLevelItem(row);
}

int CXListCtrl::InsertColumn(int column, const QString& heading, Qt::Alignment alignment, int width)
{
    const int count = columnCount();
    // A negative column fails; a column past the end is appended.
    if (column < 0) return -1;
    column = std::min(column, count);
    QTreeWidgetItem* head = headerItem();
    // Shift the headings right of the new column.
    setColumnCount(count + 1);
    // Headings move from the right end down so that none is overwritten before it is copied.
    for (int c = count; c > column; --c) {
        head->setText(c, head->text(c - 1));
        head->setData(c, Qt::TextAlignmentRole, head->data(c - 1, Qt::TextAlignmentRole));
        header()->resizeSection(c, header()->sectionSize(c - 1));
    }
    head->setText(column, heading);
    // AlignVCenter is added here; DrawText keeps only the horizontal bits.
    head->setData(column, Qt::TextAlignmentRole, int(alignment | Qt::AlignVCenter));
    header()->resizeSection(column, width);
    // The progress column keeps its width.
    for (int c = 0; c <= count; ++c)
        header()->setSectionResizeMode(c, c == 1 ? QHeaderView::Fixed : QHeaderView::Interactive);
    return column;
}

int CXListCtrl::InsertItem(int row, const QString& text)
{
    // A row past the end is appended; a negative row, or a list with no columns, fails with -1.
    if (columnCount() == 0 || row < 0) return -1;
    row = std::min(row, topLevelItemCount());
    auto* item = new QTreeWidgetItem;
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    item->setText(0, text);
    // Each cell gets the palette's current text and base colours, so GetItemTextColor and
    // GetItemBkColor read valid colours for new rows.
    for (int c = 0; c < columnCount(); ++c) {
        item->setData(c, Qt::ForegroundRole, palette().color(QPalette::Active, QPalette::Text));
        item->setData(c, Qt::BackgroundRole, palette().color(QPalette::Active, QPalette::Base));
    }
    insertTopLevelItem(row, item);
    viewport()->update();
    return row;
}

bool CXListCtrl::DeleteItem(int row)
{
    if (row < 0 || row >= topLevelItemCount()) return false;
    delete takeTopLevelItem(row);
    // The removed row may have been the only unchecked one, so every header box is recounted.
    for (int c = 0; c < columnCount(); ++c)
        UpdateHeaderCheckbox(c);
    viewport()->update();
    return true;
}

bool CXListCtrl::DeleteAllItems()
{
    clear();
    viewport()->update();
    return true;
}

int CXListCtrl::FindItem(const QString& text, int start) const
{
    // The search begins after start, so -1 searches from row 0 and passing the last match finds
    // the next; only column 0 is compared, and only exact matches count.
    for (int row = std::max(0, start + 1); row < topLevelItemCount(); ++row)
        if (topLevelItem(row)->text(0) == text) return row;
    return -1;
}

int CXListCtrl::GetSelectionMark() const
{
    QTreeWidgetItem* item = currentItem();
    // The current row is returned, which has keyboard focus but is not necessarily selected.
    return item ? indexOfTopLevelItem(item) : -1;
}

bool CXListCtrl::SetSelectionMark(int row)
{
    QTreeWidgetItem* item = Cell(row, 0);
    if (!item) return false;
    setCurrentItem(item);
    return true;
}

bool CXListCtrl::SetItemData(int row, std::uintptr_t data)
{
    QTreeWidgetItem* item = Cell(row, 0);
    if (!item) return false;
    // The value lives in column 0 as a quintptr.
    item->setData(0, role_data, QVariant::fromValue<quintptr>(data));
    return true;
}

std::uintptr_t CXListCtrl::GetItemData(int row) const
{
    QTreeWidgetItem* item = Cell(row, 0);
    // A bad row and a row with no value both read as 0.
    return item ? item->data(0, role_data).value<quintptr>() : 0;
}

int CXListCtrl::FindItemByData(std::uintptr_t data) const
{
    // Rows without data read as 0, so searching for 0 matches the first such row.
    for (int row = 0; row < topLevelItemCount(); ++row)
        if (topLevelItem(row)->data(0, role_data).value<quintptr>() == data) return row;
    return -1;
}

bool CXListCtrl::SetItemText(int row, int column, const QString& text)
{
    QTreeWidgetItem* item = Cell(row, column);
    if (!item) return false;
    item->setText(column, text);
    return true;
}

QString CXListCtrl::GetItemText(int row, int column) const
{
    QTreeWidgetItem* item = Cell(row, column);
    return item ? item->text(column) : QString();
}

bool CXListCtrl::SetItemColors(int row, int column, const QColor& text, const QColor& background)
{
    QTreeWidgetItem* item = Cell(row, column);
    if (!item) return false;
    item->setData(column, Qt::ForegroundRole, text);
    item->setData(column, Qt::BackgroundRole, background);
    return true;
}

QColor CXListCtrl::GetItemTextColor(int row, int column) const
{
    QTreeWidgetItem* item = Cell(row, column);
    return item ? item->data(column, Qt::ForegroundRole).value<QColor>() : QColor();
}

QColor CXListCtrl::GetItemBkColor(int row, int column) const
{
    QTreeWidgetItem* item = Cell(row, column);
    return item ? item->data(column, Qt::BackgroundRole).value<QColor>() : QColor();
}

bool CXListCtrl::SetBold(int row, int column, bool bold)
{
    QTreeWidgetItem* item = Cell(row, column);
    if (!item) return false;
    item->setData(column, role_bold, bold);
    return true;
}

bool CXListCtrl::GetBold(int row, int column) const
{
    QTreeWidgetItem* item = Cell(row, column);
    return item && item->data(column, role_bold).toBool();
}

bool CXListCtrl::SetEnabled(int row, int column, bool enabled)
{
    QTreeWidgetItem* item = Cell(row, column);
    if (!item) return false;
    item->setData(column, role_enabled, enabled);
    return true;
}

bool CXListCtrl::GetEnabled(int row, int column) const
{
    QTreeWidgetItem* item = Cell(row, column);
    if (!item) return false;
    const QVariant v = item->data(column, role_enabled);
    return !v.isValid() || v.toBool();
}

bool CXListCtrl::SetCellTooltip(int row, int column, const QString& text)
{
    QTreeWidgetItem* item = Cell(row, column);
    if (!item) return false;
    item->setData(column, role_tooltip, text);
    // The full text is kept for GetCellTooltip, while the shown tooltip is cut to max_tooltip
    // characters; empty text removes the shown tooltip.
    item->setData(column, Qt::ToolTipRole, text.isEmpty() ? QVariant() : QVariant(text.left(max_tooltip)));
    return true;
}

QString CXListCtrl::GetCellTooltip(int row, int column) const
{
    QTreeWidgetItem* item = Cell(row, column);
    return item ? item->data(column, role_tooltip).toString() : QString();
}

bool CXListCtrl::SetCellProgress(int row, int column, bool show_text, const QString& message)
{
    QTreeWidgetItem* item = Cell(row, column);
    if (!item) return false;
    // Marking the cell as progress resets its percent to 0.
    item->setData(column, role_progress, true);
    item->setData(column, role_percent, 0);
    item->setData(column, role_message, message);
    item->setData(column, role_show_message, show_text);
    return true;
}

bool CXListCtrl::SetCellProgressMessage(int row, int column, const QString& message)
{
    QTreeWidgetItem* item = Cell(row, column);
    if (!item) return false;
    item->setData(column, role_message, message);
    return true;
}

bool CXListCtrl::SetCellPercent(int row, int column, int percent)
{
    QTreeWidgetItem* item = Cell(row, column);
    if (!item) return false;
    // The value is stored unclamped; only painting clamps it to the frame.
    item->setData(column, role_percent, percent);
    return true;
}

int CXListCtrl::GetCellPercent(int row, int column) const
{
    QTreeWidgetItem* item = Cell(row, column);
    return item ? item->data(column, role_percent).toInt() : 0;
}

bool CXListCtrl::IsProgressCell(int row, int column) const
{
    QTreeWidgetItem* item = Cell(row, column);
    return item && item->data(column, role_progress).toBool();
}

bool CXListCtrl::SetCheckbox(int row, int column, int state)
{
    QTreeWidgetItem* item = Cell(row, column);
    // Only -1, 0 and 1 are accepted; -1 removes the box.
    if (!item || state < -1 || state > 1) return false;
    item->setData(column, role_check, state);
    UpdateHeaderCheckbox(column);
    return true;
}

int CXListCtrl::GetCheckbox(int row, int column) const
{
    QTreeWidgetItem* item = Cell(row, column);
    if (!item) return -1;
    const QVariant v = item->data(column, role_check);
    return v.isValid() ? v.toInt() : -1;
}

int CXListCtrl::CountCheckedItems(int column) const
{
    if (column < 0 || column >= columnCount()) return 0;
    int count = 0;
    for (int row = 0; row < topLevelItemCount(); ++row)
        if (GetCheckbox(row, column) == 1) ++count;
    return count;
}

bool CXListCtrl::SetHeaderCheckbox(int column, bool present)
{
    if (column < 0 || column >= columnCount()) return false;
    // Present is stored as 1 and then recounted to 1 or 2; absent is -1.
    headerItem()->setData(column, role_check, present ? 1 : -1);
    UpdateHeaderCheckbox(column);
    return true;
}

int CXListCtrl::GetHeaderCheckbox(int column) const
{
    if (column < 0 || column >= columnCount()) return -1;
    const QVariant v = headerItem()->data(column, role_check);
    return v.isValid() ? v.toInt() : -1;
}

void CXListCtrl::UpdateHeaderCheckbox(int column)
{
    if (GetHeaderCheckbox(column) == -1) return;
    int rows = 0;
    for (int row = 0; row < topLevelItemCount(); ++row)
        if (GetCheckbox(row, column) != -1) ++rows;
    // Header state 2 means every boxed row is ticked: 3 boxed rows with 3 ticked give 2, one
    // unticked gives 1, and a column with no boxed rows stays at 1.
    const int state = (rows > 0 && CountCheckedItems(column) == rows) ? 2 : 1;
    headerItem()->setData(column, role_check, state);
    // The header shows its box as the section's icon.
    const int side = 13;
    QPixmap box(side, side);
    box.fill(Qt::transparent);
    {
        QPainter p(&box);
        DrawCheckbox(&p, this, QRect(0, 0, side, side), state == 2 ? 1 : 0);
    }
    headerItem()->setIcon(column, QIcon(box));
}

void CXListCtrl::OnHeaderClicked(int column)
{
    const int state = GetHeaderCheckbox(column);
    if (state == -1) return;
    // A fully ticked column is cleared; any other state ticks every boxed row. Rows are set
    // directly, with one recount at the end, and no CheckboxClicked is sent.
    const int next = state == 2 ? 0 : 1;
    for (int row = 0; row < topLevelItemCount(); ++row)
        if (GetCheckbox(row, column) != -1) topLevelItem(row)->setData(column, role_check, next);
    UpdateHeaderCheckbox(column);
    viewport()->update();
}

void CXListCtrl::mousePressEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    // Any press closes an open drop-down first.
    if (drop_down_) drop_down_->close();
    // The list opens only on a left press on the button of an enabled combo cell whose row is
    // already current.
    if (index.isValid() && event->button() == Qt::LeftButton && index.data(role_combo).isValid() &&
        GetEnabled(index.row(), index.column()) && currentIndex().row() == index.row() &&
        DropDownRect(visualRect(index)).contains(event->position().toPoint())) {
        const int row = index.row(), column = index.column();
        // The list opens after this event is done; row and column are copied, and ShowDropDown
        // checks again that the cell still exists.
        QTimer::singleShot(100, this, [this, row, column] { ShowDropDown(row, column); });
        // Returning before the base handler keeps the press from changing the current row.
        event->accept();
        return;
    }
    // Progress cells never toggle, even with a box role; a press elsewhere in the cell only
    // selects the row.
    if (index.isValid() && event->button() == Qt::LeftButton && CheckState(index) != -1 &&
        !index.data(role_progress).toBool() && GetEnabled(index.row(), index.column())) {
        if (CheckboxRect(visualRect(index)).contains(event->position().toPoint())) {
            const int row = index.row(), column = index.column();
            // Ticked becomes unticked, and anything else becomes ticked.
            SetCheckbox(row, column, GetCheckbox(row, column) == 1 ? 0 : 1);
            viewport()->update(visualRect(index));
            emit CheckboxClicked(row, column);
        }
    }
    QTreeWidget::mousePressEvent(event);
}

void CXListCtrl::paintEvent(QPaintEvent* event)
{
    QTreeWidget::paintEvent(event);
    // The message is painted only when the list has no rows.
    if (topLevelItemCount() != 0) return;
    // The viewport starts below the header already.
    QPainter p(viewport());
    // The message starts 10 pixels below the top of the viewport.
    const QRect area = viewport()->rect().adjusted(0, 10, 0, 0);
    p.fillRect(area, palette().color(QPalette::Active, QPalette::Base));
    p.setPen(palette().color(QPalette::Active, QPalette::Text));
    p.setFont(QApplication::font());
    p.drawText(area, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, lang::text(progress_texts::empty_list));
}

bool CXListCtrl::SetItemImage(int row, int column, int image)
{
    QTreeWidgetItem* item = Cell(row, column);
    if (!item) return false;
    // The index is checked against Images() only when painting.
    item->setData(column, role_image, image);
    return true;
}

int CXListCtrl::GetItemImage(int row, int column) const
{
    QTreeWidgetItem* item = Cell(row, column);
    if (!item) return -1;
    const QVariant v = item->data(column, role_image);
    return v.isValid() ? v.toInt() : -1;
}

bool CXListCtrl::SetComboBox(int row, int column, bool enable, const QStringList& items, int list_height,
                             int initial, bool sort)
{
    QTreeWidgetItem* item = Cell(row, column);
    if (!item) return false;
    // Disabling removes the choice list but keeps the cell's text.
    if (!enable) {
        item->setData(column, role_combo, QVariant());
        return true;
    }
    QStringList choices = items;
    if (sort) choices.sort();
    item->setData(column, role_combo, choices);
    // At least one row is shown in the popup.
    item->setData(column, role_combo_height, std::max(1, list_height));
    // An out-of-range initial index leaves the cell's text as it was.
    if (initial >= 0 && initial < choices.size()) item->setText(column, choices[initial]);
    return true;
}

bool CXListCtrl::IsComboCell(int row, int column) const
{
    QTreeWidgetItem* item = Cell(row, column);
    return item && item->data(column, role_combo).isValid();
}

void CXListCtrl::SetShowSelectionAlways(bool on)
{
    show_selection_always_ = on;
    viewport()->update();
}

void CXListCtrl::ShowDropDown(int row, int column)
{
    QTreeWidgetItem* item = Cell(row, column);
    if (!item || !item->data(column, role_combo).isValid()) return;
    // Any earlier popup is deleted first, so at most one is open at a time.
    delete drop_down_.data();
    auto* choices = new QListWidget(this);
    choices->setWindowFlags(Qt::Popup);
    // Closing the popup also deletes it.
    choices->setAttribute(Qt::WA_DeleteOnClose);
    choices->setObjectName("qmgui_combo_list");
    choices->addItems(item->data(column, role_combo).toStringList());
    // The cell's current text is preselected when it exactly matches a choice.
    const QList<QListWidgetItem*> current = choices->findItems(item->text(column), Qt::MatchExactly);
    if (!current.isEmpty()) choices->setCurrentItem(current.first());
    const QRect cell = visualRect(model()->index(row, column));
    // With 10 choices, a height of 5, rows 18 pixels high and a 1-pixel frame, the popup is 5 × 18
    // + 2 = 92 pixels tall.
    const int rows = std::min(choices->count(), item->data(column, role_combo_height).toInt());
    const int height = std::max(1, rows) * std::max(1, choices->sizeHintForRow(0)) + 2 * choices->frameWidth();
    // The popup opens one pixel below the cell, at the cell's width, in screen coordinates.
    choices->setGeometry(QRect(viewport()->mapToGlobal(cell.bottomLeft() + QPoint(0, 1)), QSize(cell.width(), height)));
    // A persistent index follows its row if rows move while the popup is open, and becomes invalid
    // if that row is deleted, so the choice is then dropped.
    QPersistentModelIndex where(model()->index(row, column));
    connect(choices, &QListWidget::itemClicked, this, [this, choices, where](QListWidgetItem* chosen) {
        if (where.isValid()) {
            // The chosen text replaces the cell's text before ComboSelection is sent.
            topLevelItem(where.row())->setText(where.column(), chosen->text());
            emit ComboSelection(where.row(), where.column());
        }
        choices->close();
    });
    drop_down_ = choices;
    choices->show();
    choices->setFocus();
}
