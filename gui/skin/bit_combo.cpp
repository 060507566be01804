/*
 * Draws a combo box from pack bitmaps and colours. The closed box paints its left, right and
 * stretched middle pieces, then fills text_area() and writes the current text there. The open list
 * uses list_view and item_painter, which both take a list_look snapshot from look() at each paint.
 * list_view fills the background, lets QListView paint each row through item_painter, and lays the
 * borders over the whole list last. The setters only store ids or colours and call update().
 */
#include "gui/skin/bit_combo.hpp"

#include "desktop/lang_pack.hpp"

#include <QAbstractItemView>
#include <QListView>
#include <QPainter>
#include <QStyledItemDelegate>

namespace {

// Id 0 means no piece and gives width 0 without loading a bitmap; text_area and the list's text
// indent both rely on this.
int piece_width(int id) { return id ? lang::bitmap(id).width() : 0; }

// Draws the four list borders, each stretched from its whole bitmap.
void draw_list_borders(QPainter& painter, QRect list, const CBitComboBox::list_look& look, bool top, bool bottom)
{
    // The side pieces stretch over the rect's full height at their own width. Top and bottom
    // stretch over its width at their own height, and are drawn only when their flag is set.
    if (const QPixmap left = lang::bitmap(look.left); look.left && !left.isNull())
        painter.drawPixmap(QRect(list.left(), list.top(), left.width(), list.height()), left);
    if (const QPixmap right = lang::bitmap(look.right); look.right && !right.isNull())
        painter.drawPixmap(QRect(list.right() + 1 - right.width(), list.top(), right.width(), list.height()), right);
    if (const QPixmap pixmap = lang::bitmap(look.top); top && look.top && !pixmap.isNull())
        painter.drawPixmap(QRect(list.left(), list.top(), list.width(), pixmap.height()), pixmap);
    if (const QPixmap pixmap = lang::bitmap(look.bottom); bottom && look.bottom && !pixmap.isNull())
        painter.drawPixmap(QRect(list.left(), list.bottom() + 1 - pixmap.height(), list.width(), pixmap.height()), pixmap);
}

// One item of the drop-down list: the focus pair for the item under the pointer, the normal pair
// otherwise; the text starts where the closed box's text starts.
class item_painter : public QStyledItemDelegate {
public:
    explicit item_painter(CBitComboBox* combo) : QStyledItemDelegate(combo), combo_(combo) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        if (!index.isValid()) return;
        const CBitComboBox::list_look look = combo_->look();
        const bool focus = option.state & (QStyle::State_Selected | QStyle::State_HasFocus);
        painter->fillRect(option.rect, focus ? look.focus_background : look.normal_background);
        const QRect list = combo_->view()->viewport()->rect();
        // The row spans the viewport's full width, so the side borders reach both list edges.
        const QRect row(list.left(), option.rect.top(), list.width(), option.rect.height());
        painter->save();
        // Row 0 gets the top border and the last row the bottom one. The clip, undone by restore,
        // keeps that drawing inside this row.
        painter->setClipRect(row);
        draw_list_borders(*painter, QRect(list.left(), row.top(), list.width(), row.height()), look,
            index.row() == 0, index.row() + 1 == combo_->count());
        painter->restore();
        painter->setPen(focus ? look.focus_text : look.normal_text);
        painter->setFont(combo_->view()->font());
        // Indenting by item_indent lines the list text up with the closed box's text, which starts
        // after the left piece.
        const QRect text_rect = option.rect.adjusted(look.item_indent, 0, 0, 0);
        painter->drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, index.data().toString());
    }

private:
    CBitComboBox* combo_;
};

// The drop-down list: normal background, the items, then the borders over the whole list.
class list_view : public QListView {
public:
    explicit list_view(CBitComboBox* combo) : combo_(combo) {}

protected:
    void paintEvent(QPaintEvent* event) override
    {
        const CBitComboBox::list_look look = combo_->look();
        {
            // This painter is scoped so that it ends before QListView::paintEvent opens its own
            // painter on the same viewport.
            QPainter painter(viewport());
            painter.fillRect(viewport()->rect(), look.normal_background);
        }
        QListView::paintEvent(event);
        QPainter painter(viewport());
        // Drawn after the items, so the borders sit over every row's fill.
        draw_list_borders(painter, viewport()->rect(), look, true, true);
    }

private:
    CBitComboBox* combo_;
};

} // namespace

CBitComboBox::CBitComboBox(QWidget* parent)
    : QComboBox(parent)
    , focus_background_(Qt::white)
    , focus_text_(Qt::black)
    , normal_background_(Qt::white)
    , normal_text_(Qt::black)
{
    // The list view and the item painter both keep this combo and call look() on each paint.
    setEditable(false);
    setView(new list_view(this));
    setItemDelegate(new item_painter(this));
}

void CBitComboBox::SetBitmaps(int left, int right, int middle)
{
    left_ = left;
    right_ = right;
    middle_ = middle;
    update();
}

void CBitComboBox::SetListBitmaps(int left, int right, int top, int bottom)
{
    list_left_ = left;
    list_right_ = right;
    list_top_ = top;
    list_bottom_ = bottom;
    update();
}

void CBitComboBox::SetFocusColors(COLORREF background, COLORREF text)
{
    focus_background_ = from_colorref(background);
    focus_text_ = from_colorref(text);
    update();
}

void CBitComboBox::SetNormalColors(COLORREF background, COLORREF text)
{
    normal_background_ = from_colorref(background);
    normal_text_ = from_colorref(text);
    update();
}

// For example, a 100×22 box with an 8-pixel left piece and a 20-pixel right piece gives the area x
// 8 to 79, y 3 to 18.
QRect CBitComboBox::text_area() const
{
    // As far from the bottom as from the top: the text sits in the middle of the box.
    return rect().adjusted(piece_width(left_), 3, -piece_width(right_), -3);
}

CBitComboBox::list_look CBitComboBox::look() const
{
    return { list_left_, list_right_, list_top_, list_bottom_, piece_width(left_),
        focus_background_, focus_text_, normal_background_, normal_text_ };
}

void CBitComboBox::showPopup()
{
    QComboBox::showPopup();
    QWidget* popup = view()->window();
    // Nothing changes when the list is not in its own window, is empty, or already has
    // min_list_rows items or more.
    if (!popup || popup == window() || count() == 0 || count() >= min_list_rows) return;
    const int row = view()->sizeHintForRow(0);
    // Popup height minus viewport height is the frame around the rows, and four rows are added to
    // it. For example, popup 40, viewport 36 and row 18 give 4 + 72 = 76.
    const int wanted = popup->height() - view()->viewport()->height() + row * min_list_rows;
    // The popup only grows; a zero row height leaves it alone.
    if (row > 0 && popup->height() < wanted) popup->resize(popup->width(), wanted);
}

void CBitComboBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect client = rect();
    const QPixmap left = left_ ? lang::bitmap(left_) : QPixmap();
    const QPixmap right = right_ ? lang::bitmap(right_) : QPixmap();
    const QPixmap middle = middle_ ? lang::bitmap(middle_) : QPixmap();
    // A missing left or right piece has width 0, so the middle then starts or ends at the box
    // edge.
    if (!left.isNull()) painter.drawPixmap(client.topLeft(), left);
    if (!right.isNull()) painter.drawPixmap(client.right() + 1 - right.width(), client.top(), right);
    if (!middle.isNull()) {
        const int x = client.left() + left.width();
        const int w = client.width() - left.width() - right.width();
        painter.drawPixmap(QRect(x, client.top(), w, middle.height()), middle);
    }

    const QRect area = text_area();
    const bool focused = hasFocus();
    // The fill covers whatever the pieces drew inside text_area. The focus pair is used while the
    // box has keyboard focus.
    painter.fillRect(area, focused ? focus_background_ : normal_background_);
    painter.setPen(focused ? focus_text_ : normal_text_);
    painter.setFont(font());
    // Text too wide for the area is cut at the right with an ellipsis.
    const QString shown = painter.fontMetrics().elidedText(currentText(), Qt::ElideRight, area.width());
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

void skin_combo(CBitComboBox* combo)
{
    // A null combo is ignored, so SkinCombo can pass a missing control straight on.
    if (!combo) return;
    combo->SetBitmaps(197, 198, 196);
    combo->SetListBitmaps(201, 202, 199, 200);
    // The current item of an open list, and a focused box, stand out in white on blue.
    combo->SetFocusColors(combo_highlight, 0xFFFFFF);
    combo->SetNormalColors(0xFFFFFF, 0);
}
