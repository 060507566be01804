#pragma once
// The transfer list: a report list whose every cell is drawn here, so that a cell can be a progress
// bar with its percentage, a check box or coloured text. Rows and columns are addressed by index;
// an index out of range does nothing and answers 0 (false, empty). An empty list says so below
// its header.

#include <QColor>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTreeWidget>

#include <cstdint>

class CXListCtrl : public QTreeWidget {
    Q_OBJECT
public:
    explicit CXListCtrl(QWidget* parent = nullptr);

    // Columns and rows.
    int InsertColumn(int column, const QString& heading, Qt::Alignment alignment, int width);
    int InsertItem(int row, const QString& text);
    bool DeleteItem(int row);
    bool DeleteAllItems();
    int GetItemCount() const { return topLevelItemCount(); }
    // The row whose text (column 0) equals text, from start + 1 on; -1 when none.
    int FindItem(const QString& text, int start = -1) const;
    // The row of the selection mark (the current row); -1 when none.
    int GetSelectionMark() const;
    bool SetSelectionMark(int row);

    // The row's data word.
    bool SetItemData(int row, std::uintptr_t data);
    std::uintptr_t GetItemData(int row) const;
    // The row with that data word; -1 when none.
    int FindItemByData(std::uintptr_t data) const;

    bool SetItemText(int row, int column, const QString& text);
    QString GetItemText(int row, int column) const;
    bool SetItemColors(int row, int column, const QColor& text, const QColor& background);
    QColor GetItemTextColor(int row, int column) const;
    QColor GetItemBkColor(int row, int column) const;
    bool SetBold(int row, int column, bool bold);
    bool GetBold(int row, int column) const;
    bool SetEnabled(int row, int column, bool enabled);
    bool GetEnabled(int row, int column) const;
    bool SetCellTooltip(int row, int column, const QString& text);
    QString GetCellTooltip(int row, int column) const;

    // Progress cells: a bar with "%d%%" (or message used as that format), or without text.
    bool SetCellProgress(int row, int column, bool show_text, const QString& message = {});
    bool SetCellPercent(int row, int column, int percent);
    // The text of a progress cell, a format taking the percent; empty gives "%d%%".
    bool SetCellProgressMessage(int row, int column, const QString& message);
    int GetCellPercent(int row, int column) const;
    bool IsProgressCell(int row, int column) const;

    // Check boxes: -1 none, 0 clear, 1 set. A click on one toggles it and emits CheckboxClicked.
    bool SetCheckbox(int row, int column, int state);
    int GetCheckbox(int row, int column) const;
    // Set boxes of a column.
    int CountCheckedItems(int column) const;
    // The header's box of a column: -1 none, 1 some rows clear, 2 every row set. A click on the
    // header toggles every row's box of that column.
    bool SetHeaderCheckbox(int column, bool present);
    int GetHeaderCheckbox(int column) const;

    // Images by index into the list's image list, drawn before the cell's text; -1 none.
    void SetImageList(const QList<QPixmap>& images) { images_ = images; }
    const QList<QPixmap>& Images() const { return images_; }
    bool SetItemImage(int row, int column, int image);
    int GetItemImage(int row, int column) const;

    // Combo cells: on a selected row the cell shows a drop-down button at its right end; a click
    // there opens the list (after 100 ms), a click on a choice commits it as the cell's text and
    // emits ComboSelection.
    bool SetComboBox(int row, int column, bool enable, const QStringList& items, int list_height = 10,
                     int initial = 0, bool sort = false);
    bool IsComboCell(int row, int column) const;
    QWidget* OpenDropDown() const { return drop_down_; }

    // A selected row keeps its selection colours (window text on button face) without the focus.
    void SetShowSelectionAlways(bool on);
    bool ShowSelectionAlways() const { return show_selection_always_; }

    // The longest tooltip shown.
    static constexpr int max_tooltip = 80;

    // What a cell holds, as item-model roles beside text, colours and tooltip.
    enum CellRole {
        role_data = Qt::UserRole,  // the row's data word, on column 0
        role_progress,
        role_percent,
        role_message,
        role_show_message,
        role_check,
        role_enabled,
        role_bold,
        role_tooltip,
        role_image,
        role_combo,        // the choices (QStringList) of a combo cell
        role_combo_height, // rows the open list shows
    };

signals:
    void CheckboxClicked(int row, int column);
    void ComboSelection(int row, int column);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void ShowDropDown(int row, int column);
    QTreeWidgetItem* Cell(int row, int column) const;
    void UpdateHeaderCheckbox(int column);
    void OnHeaderClicked(int column);

    QList<QPixmap> images_;
    QPointer<QWidget> drop_down_;
    bool show_selection_always_ = false;
};
