/*
 * Builds a frameless dialog from a pack template and gives it the shared skin. The constructor
 * loads the template, and exec() refuses to run without it. The first show calls OnInitDialog(),
 * so subclasses set texts and skins before anything appears. The Skin helpers look controls up by
 * id, skip missing ones and return the control or nullptr. paintEvent draws the background and the
 * edit frames, and the three mouse handlers drag the window.
 */
#include "gui/skin/dialog_base.hpp"

#include "desktop/lang_pack.hpp"

#include <QMouseEvent>
#include <QPainter>

CDialogBase::CDialogBase(int template_id, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
    , template_id_(template_id)
    , form_(lang::load_dialog(template_id, this))
{
}

int CDialogBase::exec()
{
    // A missing template returns -1 without showing anything.
    if (!created()) return -1;
    return QDialog::exec();
}

void CDialogBase::setVisible(bool visible)
{
    // Showing again after a hide does not run OnInitDialog a second time.
    if (visible && !initialised_) {
        initialised_ = true;
        OnInitDialog();
    }
    QDialog::setVisible(visible);
}

void CDialogBase::SetBackground(int bitmap_id)
{
    background_ = bitmap_id;
    update();
}

void CDialogBase::SetEditFrames(std::initializer_list<int> edit_ids)
{
    framed_.clear();
    for (int id : edit_ids)
        if (QWidget* edit = control<QWidget>(id)) framed_ << edit;
    update();
}

void CDialogBase::SetTitleText(int text_id) { setWindowTitle(lang::text(text_id)); }

CxSkinButton* CDialogBase::SkinOkCancel(int id)
{
    auto* button = control<CxSkinButton>(id);
    if (button) {
        button->SetSkin(305, 306, 307);
        button->SetTextColor(0xFFFFFF);
    }
    return button;
}

void CDialogBase::SkinTitleButtons()
{
    if (auto* minimise = control<CxSkinButton>(1102)) minimise->SetSkin(339, 340, 343);
    if (auto* close = control<CxSkinButton>(1112)) {
        close->SetSkin(341, 342, 343);
        // UniqueConnection keeps a second call from connecting reject twice.
        connect(close, &QAbstractButton::clicked, this, &QDialog::reject, Qt::UniqueConnection);
    }
}

CButtonST* CDialogBase::SkinCheck(int id)
{
    auto* check = control<CButtonST>(id);
    if (check) check->SetIcon(280, 281);
    return check;
}

CLabel* CDialogBase::SkinLabel(int id, bool caption)
{
    auto* label = control<CLabel>(id);
    if (!label) return nullptr;
    label->SetTransparent(true);
    if (caption) label->SetTextColor(0xFFFFFF);
    return label;
}

CBitComboBox* CDialogBase::SkinCombo(int id)
{
    auto* combo = control<CBitComboBox>(id);
    skin_combo(combo);
    return combo;
}

void CDialogBase::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (background_) {
        const QPixmap background = lang::bitmap(background_);
        if (!background.isNull()) painter.drawPixmap(0, 0, background);
    }
    painter.setPen(QPen(from_colorref(edit_frame_color), 1));
    painter.setBrush(Qt::NoBrush);
    for (const QPointer<QWidget>& edit : framed_) {
        if (!edit) continue;
        // For example, an edit at (10,10) sized 100×20 gives a rect from (9,9) to (109,29). A
        // 1-pixel pen draws it on columns 9 and 110 and rows 9 and 30, all just outside the edit.
        const QRect inside(edit->mapTo(this, QPoint(0, 0)), edit->size());
        // A 1-pixel line on the pixels just outside the edit.
        painter.drawRect(inside.adjusted(-1, -1, 0, 0));
    }
}

// A press that reaches the dialog itself was on its bare surface (controls take their own
// presses); it starts a move of the whole window.
void CDialogBase::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) return QDialog::mousePressEvent(event);
    dragging_ = true;
    // The offset between the pointer and the frame's top-left is kept so that the window follows
    // without jumping.
    grab_offset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    event->accept();
}

void CDialogBase::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging_) return QDialog::mouseMoveEvent(event);
    move(event->globalPosition().toPoint() - grab_offset_);
    event->accept();
}

void CDialogBase::mouseReleaseEvent(QMouseEvent* event)
{
    // Only a left-button release ends the drag; any other goes to QDialog.
    if (!dragging_ || event->button() != Qt::LeftButton) return QDialog::mouseReleaseEvent(event);
    dragging_ = false;
    event->accept();
}
