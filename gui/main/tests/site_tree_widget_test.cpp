// The site tree control: its items follow the model, label edits can be refused at either end,
// F2 and Delete keep to their rules, and the mouse drag moves branches only where they may go.

#include "gui/main/site_tree_widget.hpp"

#include "desktop/tests/temp_root.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

namespace {

SiteInfo Record(std::u16string name, int folder)
{
    SiteInfo s;
    s.IsFolder = folder;
    s.Name = std::move(name);
    return s;
}

QString Q(std::u16string_view s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }

// A tree of: Top (folder) { Work (site), Group (folder) { Inner (folder) { Deep (site) } } },
// Second (top-level folder).
class SiteTreeWidget : public testing::Test {
protected:
    void SetUp() override
    {
        tree.resize(300, 400);
        top = tree.InsertItem(nullptr, Record(u"Top", 1), SiteTree::image_top);
        work = tree.InsertItem(top, Record(u"Work", 0), SiteTree::image_site);
        group = tree.InsertItem(top, Record(u"Group", 1), SiteTree::image_folder);
        inner = tree.InsertItem(group, Record(u"Inner", 1), SiteTree::image_folder);
        deep = tree.InsertItem(inner, Record(u"Deep", 0), SiteTree::image_site);
        second = tree.InsertItem(nullptr, Record(u"Second", 1), SiteTree::image_top);
        tree.expandAll();
        tree.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    }

    // The labels of the tree, parents before children, with the depth as leading dots.
    std::string Shape() const
    {
        std::string out;
        std::function<void(QTreeWidgetItem*, int)> walk = [&](QTreeWidgetItem* w, int depth) {
            out += std::string(static_cast<std::size_t>(depth), '.') + w->text(0).toStdString() + " ";
            for (int i = 0; i < w->childCount(); ++i) walk(w->child(i), depth + 1);
        };
        for (int i = 0; i < tree.topLevelItemCount(); ++i) walk(tree.topLevelItem(i), 0);
        return out;
    }
    // The same from the model, which the file is written from.
    std::string ModelShape() const
    {
        std::string out;
        for (auto* item : tree.Model().DepthFirst()) {
            int depth = 0;
            for (auto* p = item->parent; p; p = p->parent) ++depth;
            out += std::string(static_cast<std::size_t>(depth), '.')
                 + std::string(item->info.Name.begin(), item->info.Name.end()) + " ";
        }
        return out;
    }

    QPoint Centre(QTreeWidgetItem* w) const { return tree.visualItemRect(w).center(); }

    void Mouse(QEvent::Type type, QPoint pos, Qt::MouseButtons buttons)
    {
        QMouseEvent e(type, pos, tree.viewport()->mapToGlobal(pos),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(tree.viewport(), &e);
    }
    // Press on from, move over each point, release at the last.
    void Drag(QTreeWidgetItem* from, std::initializer_list<QPoint> path)
    {
        Mouse(QEvent::MouseButtonPress, Centre(from), Qt::LeftButton);
        QPoint last = Centre(from);
        for (QPoint p : path) {
            Mouse(QEvent::MouseMove, p, Qt::LeftButton);
            last = p;
            if (tree.Dragging()) {
                // The item's picture follows the pointer.
                ASSERT_TRUE(tree.DragImage() && tree.DragImage()->isVisible());
                EXPECT_EQ(tree.DragImage()->pos(), tree.viewport()->mapToGlobal(p) + QPoint(15, 15));
            }
        }
        Mouse(QEvent::MouseButtonRelease, last, Qt::NoButton);
    }

    QLineEdit* Editor() const
    {
        QLineEdit* e = tree.viewport()->findChild<QLineEdit*>();
        return e && e->isVisible() ? e : nullptr;
    }
    // A key on the label editor; the view closes the editor by a queued call.
    void EditorKey(Qt::Key key)
    {
        QTest::keyClick(Editor(), key);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    CQMTreeCtrl tree;
    QTreeWidgetItem *top, *work, *group, *inner, *deep, *second;
};

constexpr const char* start_shape = "Top .Work .Group ..Inner ...Deep Second ";

TEST_F(SiteTreeWidget, ItemsCarryTheirRecordsAndAreFoundByName)
{
    EXPECT_EQ(Shape(), start_shape);
    EXPECT_EQ(ModelShape(), start_shape);
    EXPECT_EQ(tree.RecordOf(deep)->Name, u"Deep");
    EXPECT_EQ(tree.WidgetOfRecord(tree.RecordOf(deep)), deep);
    EXPECT_EQ(tree.FindItemByName(top, u"Deep"), deep);
    EXPECT_EQ(tree.FindItemByName(group, u"Work"), nullptr) << "only at or below the start";
    EXPECT_EQ(tree.FindItemByName(top, u"deep"), nullptr) << "exact case";
    EXPECT_EQ(tree.UniqueName(u"Work"), u"Work1");
    EXPECT_EQ(tree.RecordsBelow(group).size(), 3u);

    tree.DeleteItem(group);
    EXPECT_EQ(Shape(), "Top .Work Second ");
    EXPECT_EQ(ModelShape(), "Top .Work Second ");
}

TEST_F(SiteTreeWidget, LabelEditsAskAtBeginAndAtEnd)
{
    std::vector<std::string> asked;
    bool allowBegin = true, allowEnd = true;
    tree.beginLabelEdit = [&](QTreeWidgetItem* w) {
        asked.push_back("begin " + w->text(0).toStdString());
        return allowBegin;
    };
    tree.endLabelEdit = [&](QTreeWidgetItem* w, const QString& text) {
        asked.push_back("end " + w->text(0).toStdString() + " -> " + text.toStdString());
        return allowEnd;
    };

    // Refused at the start: no editor opens.
    allowBegin = false;
    tree.EditLabel(work);
    EXPECT_EQ(Editor(), nullptr);
    allowBegin = true;

    // Refused at the end: the label stays.
    allowEnd = false;
    tree.EditLabel(work);
    ASSERT_NE(Editor(), nullptr);
    Editor()->setText("Renamed");
    EditorKey(Qt::Key_Return);
    EXPECT_EQ(work->text(0), "Work");

    // Accepted.
    allowEnd = true;
    tree.EditLabel(work);
    ASSERT_NE(Editor(), nullptr);
    EXPECT_EQ(Editor()->maxLength(), 259);
    Editor()->setText("Renamed");
    EditorKey(Qt::Key_Return);
    EXPECT_EQ(work->text(0), "Renamed");

    // Escape ends the edit with no end call.
    tree.EditLabel(work);
    ASSERT_NE(Editor(), nullptr);
    Editor()->setText("Other");
    EditorKey(Qt::Key_Escape);
    EXPECT_EQ(work->text(0), "Renamed");

    EXPECT_EQ(asked, (std::vector<std::string> { "begin Work", "begin Work", "end Work -> Renamed", "begin Work",
                                                 "end Work -> Renamed", "begin Renamed" }));
}

TEST_F(SiteTreeWidget, F2RenamesBelowTheTopLevelAndDeleteDoesNothing)
{
    int begun = 0;
    tree.beginLabelEdit = [&](QTreeWidgetItem*) { return ++begun, true; };
    tree.setFocus();
    tree.setCurrentItem(top);
    QTest::keyClick(&tree, Qt::Key_F2);
    EXPECT_EQ(begun, 0) << "a top-level item never gets a new name this way";
    EXPECT_EQ(Editor(), nullptr);

    tree.setCurrentItem(deep);
    QTest::keyClick(&tree, Qt::Key_Delete);
    EXPECT_EQ(Shape(), start_shape);

    QTest::keyClick(&tree, Qt::Key_F2);
    EXPECT_EQ(begun, 1);
    ASSERT_NE(Editor(), nullptr);
    EditorKey(Qt::Key_Escape);
}

TEST_F(SiteTreeWidget, DragMovesABranchOntoTheLastFolderPassed)
{
    // Over Second (a folder), then over Deep (a site, which does not change the target).
    Drag(work, { Centre(work) + QPoint(0, 20), Centre(second), Centre(deep) });
    EXPECT_EQ(Shape(), "Top .Group ..Inner ...Deep Second .Work ");
    EXPECT_EQ(ModelShape(), Shape());
    EXPECT_EQ(tree.currentItem(), work);
    EXPECT_FALSE(tree.Dragging());
    EXPECT_EQ(tree.DragImage(), nullptr);
    EXPECT_EQ(tree.DropTarget(), nullptr);
    EXPECT_FALSE(work->data(0, Qt::BackgroundRole).isValid());
}

TEST_F(SiteTreeWidget, DragRefusesMovesIntoItselfAndTheFirstItemStays)
{
    struct Case {
        const char* what;
        QTreeWidgetItem* from;
        QTreeWidgetItem* over;
    };
    for (const Case& c : { Case { "folder onto its own subfolder", group, inner },
                           Case { "folder onto itself", group, group },
                           Case { "the first top-level item", top, second } }) {
        Drag(c.from, { Centre(c.from) + QPoint(0, 20), Centre(c.over) });
        EXPECT_EQ(Shape(), start_shape) << c.what;
        EXPECT_EQ(ModelShape(), start_shape) << c.what;
    }
}

TEST_F(SiteTreeWidget, DragPassingNoFolderMovesToTheTopLevel)
{
    // Down from Deep over the empty area below the items only.
    const QPoint below(Centre(second).x(), tree.viewport()->height() - 5);
    Drag(deep, { below, below + QPoint(0, -2) });
    EXPECT_EQ(Shape(), "Top .Work .Group ..Inner Second Deep ");
    EXPECT_EQ(ModelShape(), Shape());
}

TEST_F(SiteTreeWidget, LoadBuildsTheItemsAndSaveWritesTheModel)
{
    TempRoot root;
    const auto file = root.dir() / "QMSites.ini";
    SiteCipher cipher("tqbzro!&@*mpxdye");
    tree.RecordOf(deep)->IsRun = 1;
    tree.RecordOf(work)->IsRun = 1;
    ASSERT_TRUE(tree.SaveSiteList(file, cipher));

    CQMTreeCtrl loaded;
    auto autoConnect = loaded.LoadSiteList(file, u"Sites", cipher);
    ASSERT_EQ(loaded.topLevelItemCount(), 2);
    EXPECT_EQ(loaded.topLevelItem(0)->child(1)->child(0)->child(0)->text(0), "Deep");
    ASSERT_EQ(autoConnect.size(), 2u);
    EXPECT_EQ(autoConnect[0]->Name, u"Work");
    EXPECT_EQ(autoConnect[1]->Name, u"Deep");
    EXPECT_EQ(loaded.WidgetOfRecord(autoConnect[1])->text(0), "Deep");

    // A missing file gives the single folder named by the caller.
    auto none = loaded.LoadSiteList(root.dir() / "missing.ini", u"Sites", cipher);
    EXPECT_TRUE(none.empty());
    ASSERT_EQ(loaded.topLevelItemCount(), 1);
    EXPECT_EQ(loaded.topLevelItem(0)->text(0), Q(u"Sites"));

    // A name that cannot be a section keeps the old file.
    tree.RecordOf(work)->Name = u"";
    EXPECT_FALSE(tree.SaveSiteList(file, cipher));
    EXPECT_EQ(loaded.LoadSiteList(file, u"Sites", cipher).size(), 2u);
}

} // namespace
