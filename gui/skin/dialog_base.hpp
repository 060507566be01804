#pragma once
// The base of every window of the GUI: a dialog without a caption, built from a numbered template
// of the current language pack, painted with a background bitmap and dragged by any point of its
// own surface that no control covers. The skin helpers give the controls the look every dialog
// shares.

#include "gui/skin/bit_combo.hpp"
#include "gui/skin/icon_check.hpp"
#include "gui/skin/label.hpp"
#include "gui/skin/skin_button.hpp"

#include <QDialog>
#include <QList>
#include <QPointer>

#include <initializer_list>

class CDialogBase : public QDialog {
    Q_OBJECT
public:
    // Builds template `template_id` of the current pack; without it the dialog cannot be run.
    explicit CDialogBase(int template_id, QWidget* parent = nullptr);

    int template_id() const { return template_id_; }
    // False when the pack has no such template.
    bool created() const { return form_ != nullptr; }

    // -1 when the template is missing, as a dialog that cannot be created.
    int exec() override;
    void setVisible(bool visible) override;

    // The control `id` of the template, or nullptr when it is missing or of another kind.
    template <class T>
    T* control(int id) const
    {
        return findChild<T*>(QStringLiteral("c%1").arg(id));
    }

    // ---- the dialog skin ----
    // Background bitmap copied at the top-left corner in its own size.
    void SetBackground(int bitmap_id);
    // Edits framed by a 1-pixel line of colour 0x00BA9E7B one pixel outside them.
    void SetEditFrames(std::initializer_list<int> edit_ids);
    // The window title from a language text.
    void SetTitleText(int text_id);
    // OK/Cancel look: images 305/306, mask 307, white text.
    CxSkinButton* SkinOkCancel(int id);
    // Title-bar buttons: 1102 (339/340, mask 343) has no action, 1112 (341/342, mask 343) cancels.
    void SkinTitleButtons();
    // Check box from the icon pair 280 (checked) / 281.
    CButtonST* SkinCheck(int id);
    // Transparent label; the caption label also has white text.
    CLabel* SkinLabel(int id, bool caption = false);
    CBitComboBox* SkinCombo(int id);

    static constexpr COLORREF edit_frame_color = 0x00BA9E7B;

protected:
    // Runs once, before the dialog is first shown: texts and skins of the controls.
    virtual void OnInitDialog() {}

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int template_id_;
    QWidget* form_;
    int background_ = 0;
    QList<QPointer<QWidget>> framed_;
    bool initialised_ = false;
    bool dragging_ = false;
    QPoint grab_offset_;
};
