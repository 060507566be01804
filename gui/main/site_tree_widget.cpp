/*
 * Shows a SiteTree model in a one-column Qt tree and keeps the two in step. Each widget item
 * carries the address of its model item under a private data role, set when MakeWidget builds
 * widgets recursively from the model. Lookups from a widget read that role, and lookups the other
 * way walk every widget. Changes go to the model first and then to the widgets. Label edits start
 * only through EditLabel and pass a begin veto in edit() and an end veto in the delegate. Drags
 * are run by the mouse handlers themselves, with the mouse grabbed, a floating picture of the row
 * and the hovered folder highlighted until release.
 */
#include "gui/main/site_tree_widget.hpp"

#include "gui/main/qt_text.hpp"
#include "gui/sites/site_list_file.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QStyledItemDelegate>
#include <QTreeWidgetItemIterator>

namespace {

// Role holding the model item's address as a quintptr; a widget without it reads back as 0, that
// is, no item.
constexpr int item_role = Qt::UserRole + 1;
// The dragged item's picture sits below and right of the pointer.
constexpr QPoint drag_image_offset(15, 15);

} // namespace

// Hands a finished label edit to the tree's veto before the label changes; an edit ended with
// Escape never gets here.
class SiteLabelDelegate : public QStyledItemDelegate {
public:
    explicit SiteLabelDelegate(CQMTreeCtrl* tree) : QStyledItemDelegate(tree), tree_(tree) { }

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
        // Typing is capped at the record's name limit, so a rename can't exceed what a SiteInfo
        // name may hold.
        if (auto* line = qobject_cast<QLineEdit*>(editor)) line->setMaxLength(static_cast<int>(SiteInfo::name_limit));
        return editor;
    }

    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override
    {
        auto* line = qobject_cast<QLineEdit*>(editor);
        // Only a line edit's text is handled; any other editor writes nothing.
        if (!line) return;
        QTreeWidgetItem* w = tree_->itemFromIndex(index);
        // A refusal returns before setData, so the label keeps its old text; with no end veto set,
        // every edit is taken.
        if (tree_->endLabelEdit && !tree_->endLabelEdit(w, line->text())) return;
        model->setData(index, line->text(), Qt::EditRole);
    }

private:
    CQMTreeCtrl* tree_;
};

CQMTreeCtrl::CQMTreeCtrl(QWidget* parent)
    : QTreeWidget(parent)
{
    setHeaderHidden(true);
    setColumnCount(1);
    // No trigger starts an edit by itself: only editItem, which Qt passes as AllEditTriggers, gets
    // through edit().
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setItemDelegate(new SiteLabelDelegate(this));
}

void CQMTreeCtrl::SetImages(std::array<QIcon, 3> images)
{
    images_ = std::move(images);
    // The image modulo 3 keeps the index inside the three icons: image 4 shows icon 1.
    for (QTreeWidgetItemIterator it(this); *it; ++it)
        if (Item* item = ItemOf(*it)) (*it)->setIcon(0, images_[static_cast<std::size_t>(item->image) % 3]);
}

QTreeWidgetItem* CQMTreeCtrl::MakeWidget(Item* item, QTreeWidgetItem* parent)
{
    auto* w = new QTreeWidgetItem;
    w->setText(0, ToQ(item->info.Name));
    w->setIcon(0, images_[static_cast<std::size_t>(item->image) % 3]);
    // The stored address lets ItemOf go from widget to model without a search; the model item must
    // outlive this widget.
    w->setData(0, item_role, QVariant::fromValue(reinterpret_cast<quintptr>(item)));
    w->setFlags(w->flags() | Qt::ItemIsEditable);
    if (parent)
        parent->addChild(w);
    else
        addTopLevelItem(w);
    // Children are built depth first under their new widget, so one call on a top-level item
    // rebuilds its whole branch.
    for (const auto& child : item->children)
        MakeWidget(child.get(), w);
    return w;
}

std::vector<SiteInfo*> CQMTreeCtrl::LoadSiteList(const std::filesystem::path& file, const std::u16string& emptyName,
                                                 const SiteCipher& cipher)
{
    SiteListLoad load;
    try {
        // On SiteListFileError the tree is parsed from empty input instead, which gives one folder
        // named emptyName.
        load = ::LoadSiteList(file, emptyName, cipher);
    } catch (const SiteListFileError&) {
        // A damaged file reads as one without sections.
        load = ParseSiteList({}, emptyName, cipher);
    }
    // The old widgets hold addresses of the old model's items, so they are removed before the
    // model is replaced.
    clear();
    tree_ = std::move(load.tree);
    for (const auto& top : tree_.TopLevel())
        MakeWidget(top.get(), nullptr);
    std::vector<SiteInfo*> autoConnect;
    for (Item* item : load.autoConnect)
        autoConnect.push_back(&item->info);
    return autoConnect;
}

bool CQMTreeCtrl::SaveSiteList(const std::filesystem::path& file, const SiteCipher& cipher) const
{
    // Only SiteListFileError becomes false; any other exception passes to the caller.
    try {
        ::SaveSiteList(tree_, file, cipher);
        return true;
    } catch (const SiteListFileError&) {
        return false;
    }
}

CQMTreeCtrl::Item* CQMTreeCtrl::ItemOf(const QTreeWidgetItem* w) const
{
    return w ? reinterpret_cast<Item*>(w->data(0, item_role).value<quintptr>()) : nullptr;
}

SiteInfo* CQMTreeCtrl::RecordOf(const QTreeWidgetItem* w) const
{
    Item* item = ItemOf(w);
    return item ? &item->info : nullptr;
}

QTreeWidgetItem* CQMTreeCtrl::WidgetOf(const Item* item) const
{
    if (!item) return nullptr;
    // A linear walk over every widget item, so each call costs as many steps as the tree has
    // items.
    for (QTreeWidgetItemIterator it(const_cast<CQMTreeCtrl*>(this)); *it; ++it)
        if (ItemOf(*it) == item) return *it;
    return nullptr;
}

QTreeWidgetItem* CQMTreeCtrl::WidgetOfRecord(const SiteInfo* record) const
{
    if (!record) return nullptr;
    for (QTreeWidgetItemIterator it(const_cast<CQMTreeCtrl*>(this)); *it; ++it)
        if (RecordOf(*it) == record) return *it;
    return nullptr;
}

QTreeWidgetItem* CQMTreeCtrl::InsertItem(QTreeWidgetItem* parent, SiteInfo record, int image)
{
    // A null parent widget gives a null model parent, so the item goes to the top level in both.
    Item* item = tree_.InsertItem(ItemOf(parent), std::move(record), image);
    return MakeWidget(item, parent);
}

void CQMTreeCtrl::DeleteItem(QTreeWidgetItem* w)
{
    Item* item = ItemOf(w);
    if (!item) return;
    // The drop target is forgotten when it is the item or one of its direct children, so
    // SetDropTarget never writes to a deleted widget.
    if (dropTarget_ && (dropTarget_ == w || w->indexOfChild(dropTarget_) >= 0)) dropTarget_ = nullptr;
    delete w; // its children go with it
    // The widget is deleted before the model item, so no remaining widget points at freed model
    // data.
    tree_.DeleteItem(item);
}

QTreeWidgetItem* CQMTreeCtrl::FindItemByName(QTreeWidgetItem* start, std::u16string_view name) const
{
    // The search runs in the model, and the item found is mapped back to its widget by a walk.
    return WidgetOf(SiteTree::FindItemByName(ItemOf(start), name));
}

std::vector<SiteInfo*> CQMTreeCtrl::RecordsBelow(QTreeWidgetItem* w) const
{
    std::vector<SiteInfo*> out;
    if (!w) return out;
    // Pre-order: the item first, then each child's branch in turn; Group holding Inner gives
    // {Group, Inner}.
    out.push_back(RecordOf(w));
    for (int i = 0; i < w->childCount(); ++i) {
        auto below = RecordsBelow(w->child(i));
        out.insert(out.end(), below.begin(), below.end());
    }
    return out;
}

void CQMTreeCtrl::EditLabel(QTreeWidgetItem* w)
{
    if (!w) return;
    // The row is made current first so the edited row is the selected one; editItem then passes
    // through the edit() veto.
    setCurrentItem(w);
    editItem(w, 0);
}

bool CQMTreeCtrl::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event)
{
    // Qt asks on every current change too; only an edit that would start is offered to the veto.
    const bool starts = trigger == AllEditTriggers || (trigger & editTriggers());
    // The state check keeps the begin veto from being asked again while an editor is already open.
    if (starts && state() != QAbstractItemView::EditingState && beginLabelEdit && !beginLabelEdit(itemFromIndex(index)))
        return false;
    return QTreeWidget::edit(index, trigger, event);
}

void CQMTreeCtrl::keyPressEvent(QKeyEvent* event)
{
    if (!IsEditingLabel()) {
        if (event->key() == Qt::Key_F2) {
            QTreeWidgetItem* current = currentItem();
            // Top-level items have no parent and are never renamed from the keyboard; F2 is
            // consumed either way.
            if (current && current->parent()) EditLabel(current);
            event->accept();
            return;
        }
        if (event->key() == Qt::Key_Delete) {
            // Outside a label edit Delete is swallowed so the base view does nothing with it;
            // during an edit it reaches the editor.
            event->accept();
            return;
        }
    }
    QTreeWidget::keyPressEvent(event);
}

void CQMTreeCtrl::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // The press item and point are where a drag would start; a move past the start distance
        // turns them into a drag.
        pressed_ = itemAt(event->position().toPoint());
        pressPos_ = event->position().toPoint();
    }
    QTreeWidget::mousePressEvent(event);
}

void CQMTreeCtrl::SetDropTarget(QTreeWidgetItem* w)
{
    if (dropTarget_ == w) return;
    // The old target's background goes back to the default before the new target gets the palette
    // highlight.
    if (dropTarget_) dropTarget_->setData(0, Qt::BackgroundRole, QVariant());
    dropTarget_ = w;
    if (dropTarget_) dropTarget_->setData(0, Qt::BackgroundRole, palette().highlight());
}

void CQMTreeCtrl::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    // The distance is Manhattan: with a start distance of 10, a move of 6 right and 4 down starts
    // the drag.
    if (!dragging_ && pressed_ && (event->buttons() & Qt::LeftButton)
        && (pos - pressPos_).manhattanLength() >= QApplication::startDragDistance()) {
        dragged_ = pressed_;
        // pressed_ is cleared so one press starts at most one drag attempt, including one on the
        // root that never runs.
        pressed_ = nullptr;
        SetDropTarget(nullptr);
        // The first top-level item holds everything else; it never moves.
        if (dragged_ != RootItem()) {
            dragging_ = true;
            // The grab keeps moves and the release coming here when the pointer leaves the
            // viewport.
            grabMouse(Qt::DragMoveCursor);
            dragImage_ = std::make_unique<QLabel>(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
            // The picture is the row's rectangle grabbed from the viewport, shown in a translucent
            // frameless window.
            dragImage_->setPixmap(viewport()->grab(visualItemRect(dragged_)));
            dragImage_->setWindowOpacity(0.7);
            dragImage_->show();
        }
    }
    if (!dragging_) {
        QTreeWidget::mouseMoveEvent(event);
        return;
    }
    if (dragImage_) dragImage_->move(viewport()->mapToGlobal(pos) + drag_image_offset);
    QTreeWidgetItem* over = itemAt(pos);
    // Only folders become targets; over a site or empty space, the last folder hovered stays
    // highlighted and receives the drop.
    if (SiteInfo* record = RecordOf(over); record && record->IsFolder) {
        SetDropTarget(over);
        // Scrolling to the neighbours brings more rows into view as the pointer nears the top or
        // bottom edge.
        if (QTreeWidgetItem* above = itemAbove(over)) scrollToItem(above);
        if (QTreeWidgetItem* below = itemBelow(over)) scrollToItem(below);
    }
    event->accept();
}

void CQMTreeCtrl::mouseReleaseEvent(QMouseEvent* event)
{
    // The base handler runs first so the view ends its own press handling; pressed_ is cleared
    // even when no drag ran.
    QTreeWidget::mouseReleaseEvent(event);
    pressed_ = nullptr;
    if (!dragging_) return;
    dragging_ = false;
    dragImage_.reset();
    releaseMouse();
    // The target is read before SetDropTarget clears it; if no folder was hovered it is null and
    // the branch moves to the top level.
    QTreeWidgetItem* target = dropTarget_;
    SetDropTarget(nullptr);
    if (QTreeWidgetItem* moved = MoveBranch(dragged_, target)) setCurrentItem(moved);
    dragged_ = nullptr;
}

QTreeWidgetItem* CQMTreeCtrl::MoveBranch(QTreeWidgetItem* dragged, QTreeWidgetItem* dropFolder)
{
    // The model decides: a move into the dragged item or below it is refused there, and nothing
    // changes on screen.
    if (!tree_.MoveBranch(ItemOf(dragged), ItemOf(dropFolder))) return nullptr;
    // The widget is taken out, not deleted, so its children travel with it; it is then added last
    // under its new parent.
    if (QTreeWidgetItem* parent = dragged->parent())
        parent->takeChild(parent->indexOfChild(dragged));
    else
        takeTopLevelItem(indexOfTopLevelItem(dragged));
    if (dropFolder) {
        dropFolder->addChild(dragged);
        dropFolder->setExpanded(true);
    } else {
        addTopLevelItem(dragged);
    }
    return dragged;
}
