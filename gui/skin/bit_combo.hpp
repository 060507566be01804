#pragma once
// The program's own drop-down list: the closed box is drawn from a left, a right and a stretched
// middle bitmap with the text between them; the drop-down list gets a background, four border
// bitmaps and items in the focus or normal colours. Bitmap id 0 draws nothing for that piece.
// Bitmaps come from the current pack at every paint.

#include "gui/skin/colorref.hpp"

#include <QComboBox>

class CBitComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit CBitComboBox(QWidget* parent = nullptr);

    void SetBitmaps(int left, int right, int middle);
    void SetListBitmaps(int left, int right, int top, int bottom);
    void SetFocusColors(COLORREF background, COLORREF text);
    void SetNormalColors(COLORREF background, COLORREF text);

    // The closed box's text area: inside the left and right pieces, 3 pixels below the top and
    // 3 above the bottom.
    QRect text_area() const;

    struct list_look {
        int left = 0, right = 0, top = 0, bottom = 0;
        int item_indent = 0; // the closed box's left piece width
        QColor focus_background, focus_text, normal_background, normal_text;
    };
    list_look look() const;

    // The open list is never shorter than this many rows: a list of one drive opened as a strip
    // hardly taller than its text.
    static constexpr int min_list_rows = 4;

    void showPopup() override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int left_ = 0, right_ = 0, middle_ = 0;
    int list_left_ = 0, list_right_ = 0, list_top_ = 0, list_bottom_ = 0;
    QColor focus_background_, focus_text_, normal_background_, normal_text_;
};

// The skin every dialog gives its combo boxes: bitmaps 197, 198, 196 and list bitmaps 201, 202,
// 199, 200; black text on white, and white on `combo_highlight` for the list's current item and a
// focused box.
inline constexpr COLORREF combo_highlight = 0xA85F1F;
void skin_combo(CBitComboBox* combo);
