#pragma once
// CQMTreeCtrl: the site tree control of the main window. A view of a SiteTree: every widget item
// stands for one model item (its record is the model item's SiteInfo), labels are edited in place
// with a veto at both ends, F2 renames any item below the top level, Delete does nothing, and a
// branch is moved by dragging it with the mouse onto a folder (or, passing no folder, to the top
// level).

#include "gui/sites/site_cipher.hpp"
#include "gui/sites/site_tree.hpp"

#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QTreeWidget>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CQMTreeCtrl : public QTreeWidget {
public:
    using Item = SiteTree::Item;

    explicit CQMTreeCtrl(QWidget* parent = nullptr);

    // Images 0 site, 1 folder, 2 top-level item.
    void SetImages(std::array<QIcon, 3> images);

    // Empties the tree and rebuilds it from the file (no sections: one folder named emptyName).
    // The sites to connect at start, in file order.
    std::vector<SiteInfo*> LoadSiteList(const std::filesystem::path& file, const std::u16string& emptyName,
                                        const SiteCipher& cipher);
    // Writes the whole tree to the file; false (the old file kept) when it cannot be written.
    bool SaveSiteList(const std::filesystem::path& file, const SiteCipher& cipher) const;

    const SiteTree& Model() const { return tree_; }
    Item* ItemOf(const QTreeWidgetItem* w) const;
    SiteInfo* RecordOf(const QTreeWidgetItem* w) const;
    QTreeWidgetItem* WidgetOf(const Item* item) const;
    QTreeWidgetItem* WidgetOfRecord(const SiteInfo* record) const;
    QTreeWidgetItem* RootItem() const { return topLevelItemCount() ? topLevelItem(0) : nullptr; }

    // Appends an item last under parent (top level when null) with its label = the record's Name.
    QTreeWidgetItem* InsertItem(QTreeWidgetItem* parent, SiteInfo record, int image);
    // Deletes the item with everything below it (records included).
    void DeleteItem(QTreeWidgetItem* w);
    QTreeWidgetItem* FindItemByName(QTreeWidgetItem* start, std::u16string_view name) const;
    std::u16string UniqueName(std::u16string_view base) const { return tree_.UniqueName(base); }
    // Every record below (and including) the item.
    std::vector<SiteInfo*> RecordsBelow(QTreeWidgetItem* w) const;

    // Starts editing the item's label.
    void EditLabel(QTreeWidgetItem* w);
    bool IsEditingLabel() const { return state() == QAbstractItemView::EditingState; }

    // The label edit's two ends: begin may refuse the edit; end gets the new text (an edit ended
    // with Escape gives no call) and refuses it by returning false.
    std::function<bool(QTreeWidgetItem*)> beginLabelEdit;
    std::function<bool(QTreeWidgetItem*, const QString&)> endLabelEdit;

    // The drag's end as the mouse gives it: moves dragged under the drop folder (top level when
    // null) unless the folder is the dragged item or lies below it. The moved item, or null.
    QTreeWidgetItem* MoveBranch(QTreeWidgetItem* dragged, QTreeWidgetItem* dropFolder);
    QTreeWidgetItem* DropTarget() const { return dropTarget_; }
    bool Dragging() const { return dragging_; }
    // The picture of the dragged item that follows the pointer, while a drag runs.
    QWidget* DragImage() const { return dragImage_.get(); }

protected:
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    friend class SiteLabelDelegate;
    QTreeWidgetItem* MakeWidget(Item* item, QTreeWidgetItem* parent);
    void SetDropTarget(QTreeWidgetItem* w);

    SiteTree tree_;
    std::array<QIcon, 3> images_;
    QTreeWidgetItem* pressed_ = nullptr;
    QPoint pressPos_;
    bool dragging_ = false;
    QTreeWidgetItem* dragged_ = nullptr;
    QTreeWidgetItem* dropTarget_ = nullptr;
    std::unique_ptr<QLabel> dragImage_;
};
