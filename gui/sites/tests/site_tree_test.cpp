/*
 * Tests cover SiteInfo defaults and field cutting, and SiteTree lookup, unique naming, moving,
 * copying and deleting. Each tree test builds a fresh SampleTree. It then compares item pointers,
 * or the depth-first list of "parent/name" strings, before and after the call.
 */
#include "gui/sites/site_tree.hpp"

#include <gtest/gtest.h>

namespace {

// Gives a record with InitSiteInfo's defaults but a chosen name. isFolder defaults to 0 here
// although InitSiteInfo sets 1, so a caller gets a site unless it passes 1.
SiteInfo Named(std::u16string name, int isFolder = 0)
{
    SiteInfo info = InitSiteInfo();
    info.SetName(name);
    info.IsFolder = isFolder;
    return info;
}

std::vector<std::u16string> Names(const SiteTree& tree)
{
    std::vector<std::u16string> out;
    for (auto* item : tree.DepthFirst())
        out.push_back((item->parent ? item->parent->info.Name + u"/" : u"") + item->info.Name);
    return out;
}

// Root "Sites" { A { A1 { deep } }, B }, Other
struct SampleTree {
    // The tree must stay the first member: the item pointers below are set in declaration order,
    // and each one calls InsertItem on it.
    SiteTree tree;
    SiteTree::Item* root = tree.InsertItem(nullptr, Named(u"Sites", 1), SiteTree::image_top);
    SiteTree::Item* a = tree.InsertItem(root, Named(u"A", 1), SiteTree::image_folder);
    SiteTree::Item* a1 = tree.InsertItem(a, Named(u"A1", 1), SiteTree::image_folder);
    SiteTree::Item* deep = tree.InsertItem(a1, Named(u"deep"), SiteTree::image_site);
    SiteTree::Item* b = tree.InsertItem(root, Named(u"B"), SiteTree::image_site);
    SiteTree::Item* other = tree.InsertItem(nullptr, Named(u"Other", 1), SiteTree::image_top);
};

} // namespace

TEST(SiteInfo, DefaultsAndCutCopies)
{
    SiteInfo info = InitSiteInfo();
    EXPECT_EQ(info.IsFolder, 1);
    EXPECT_EQ(info.Port, 21);
    EXPECT_EQ(info.IsSave, 1);
    EXPECT_EQ(info.IsRemainCon, 1);
    EXPECT_EQ(info.ConnTime, 10);
    EXPECT_EQ(info.ConnNum, 3);
    info.SetName(std::u16string(300, u'n'));
    info.SetDrive(u"Z:\\");
    info.SetPWD(std::u16string(1022, u'p') + u"\U0001F600");
    // A 300-unit name keeps 259 units, and the drive is stored without its trailing backslash. A
    // 1024-unit path whose last two units form one surrogate pair loses both of them, not one.
    EXPECT_EQ(info.Name.size(), 259u);
    EXPECT_EQ(info.Drive, u"Z:");
    EXPECT_EQ(info.PWD, std::u16string(1022, u'p')); // the pair is not split
}

TEST(SiteTree, FindItemByNameSearchesOnlyBelowTheStart)
{
    SampleTree t;
    EXPECT_EQ(SiteTree::FindItemByName(t.root, u"deep"), t.deep);
    // "DEEP" finding nothing shows the match is case-sensitive; "Other" is a sibling top-level
    // item, not below root.
    EXPECT_EQ(SiteTree::FindItemByName(t.root, u"DEEP"), nullptr);
    EXPECT_EQ(SiteTree::FindItemByName(t.root, u"Other"), nullptr);
    EXPECT_EQ(SiteTree::FindItemByName(t.a1, u"A"), nullptr);
    EXPECT_EQ(SiteTree::FindItemByName(nullptr, u"A"), nullptr);
}

TEST(SiteTree, UniqueNameCountsUpPastEveryTakenName)
{
    SampleTree t;
    EXPECT_EQ(t.tree.UniqueName(u"New site"), u"New site");
    t.tree.InsertItem(t.root, Named(u"New site"), 0);
    t.tree.InsertItem(t.a, Named(u"new site1"), 0);
    t.tree.InsertItem(t.other, Named(u"New site2"), 0);
    // Trace: "New site" is taken under root. "new site1" under A also counts as taken, so
    // UniqueName compares names ignoring case. "New site2" under another top-level item is seen
    // too, so the whole tree is searched, and the first free suffix is 3.
    EXPECT_EQ(t.tree.UniqueName(u"New site"), u"New site3");
}

TEST(SiteTree, MoveRefusesItselfAndItsOwnFolders)
{
    SampleTree t;
    auto before = Names(t.tree);
    // Moving A into its own subfolder A1, or onto itself, returns nullptr and leaves the order
    // unchanged.
    EXPECT_EQ(t.tree.MoveBranch(t.a, t.a1), nullptr);
    EXPECT_EQ(t.tree.MoveBranch(t.a, t.a), nullptr);
    EXPECT_EQ(t.tree.MoveBranch(t.root, t.other), nullptr); // the first top-level item never moves
    EXPECT_EQ(Names(t.tree), before);
}

TEST(SiteTree, MoveCarriesTheBranch)
{
    SampleTree t;
    SiteTree::Item* moved = t.tree.MoveBranch(t.a, t.other);
    ASSERT_EQ(moved, t.a);
    // A is appended to Other's children and keeps its own subtree below it.
    EXPECT_EQ(Names(t.tree), (std::vector<std::u16string>{u"Sites", u"Sites/B", u"Other", u"Other/A", u"A/A1",
                                                          u"A1/deep"}));
    // No folder passed: to the top level.
    EXPECT_EQ(t.tree.MoveBranch(t.b, nullptr), t.b);
    EXPECT_EQ(t.tree.TopLevel().back().get(), t.b);
    EXPECT_EQ(t.b->parent, nullptr);
}

TEST(SiteTree, CopyBranchCopiesRecordsAndImages)
{
    SampleTree t;
    t.deep->info.Addr = u"host";
    // The copy is appended after deep inside A1 and holds exactly one level of A1/deep. So the
    // branch is copied as it stood before the copy was inserted.
    SiteTree::Item* copy = t.tree.CopyBranch(t.a, t.a1); // into its own subfolder
    EXPECT_EQ(copy->parent, t.a1);
    EXPECT_EQ(Names(t.tree), (std::vector<std::u16string>{u"Sites", u"Sites/A", u"A/A1", u"A1/deep", u"A1/A",
                                                          u"A/A1", u"A1/deep", u"Sites/B", u"Other"}));
    // children[0] of the copy is the copied A1, and its children[0] is the copied deep.
    SiteTree::Item* deepCopy = copy->children[0]->children[0].get();
    EXPECT_EQ(deepCopy->info, t.deep->info);
    EXPECT_EQ(deepCopy->image, SiteTree::image_site);
    // Changing the copy's address leaves the source's alone, so each record is copied by value.
    deepCopy->info.Addr = u"changed";
    EXPECT_EQ(t.deep->info.Addr, u"host");
    // Deleting A removes its whole branch, including the copy inside A1.
    t.tree.DeleteItem(t.a);
    EXPECT_EQ(Names(t.tree), (std::vector<std::u16string>{u"Sites", u"Sites/B", u"Other"}));
}
