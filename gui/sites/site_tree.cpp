/*
 * Keeps the site tree as nested vectors of unique_ptr, so each item owns its children, and erasing
 * or moving one vector entry takes the whole branch with it. Raw Item pointers handed out stay
 * valid until their branch is deleted, since moves transfer the owning pointer and never the item.
 * Searches walk the tree depth-first, either from one item with exact names or over DepthFirst
 * with ASCII-only case folding, and UniqueName builds on the latter. Copies rebuild the parent
 * link of every cloned item, while moves reattach the existing item after checking that it does
 * not land inside itself.
 */
#include "gui/sites/site_tree.hpp"

#include "platform/codepage.hpp"

#include <algorithm>
#include <string>

namespace {

// Folds only A to Z; any other letter, such as ü, must match exactly.
char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameNameIgnoringCase(std::u16string_view a, std::u16string_view b)
{
    // The four-iterator form makes names of different lengths unequal instead of reading past the
    // end of the shorter one.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char16_t x, char16_t y) { return Fold(x) == Fold(y); });
}

void Collect(const std::vector<std::unique_ptr<SiteTree::Item>>& items, std::vector<SiteTree::Item*>& out)
{
    for (const auto& item : items) {
        out.push_back(item.get());
        // Recursing right after the push gives preorder: each item before its children, siblings
        // in order.
        Collect(item->children, out);
    }
}

std::unique_ptr<SiteTree::Item> Clone(const SiteTree::Item& item, SiteTree::Item* parent)
{
    auto copy = std::make_unique<SiteTree::Item>();
    copy->info = item.info;
    copy->image = item.image;
    // Each copy points at its new parent, never at the original's parent, so the cloned branch is
    // self-contained.
    copy->parent = parent;
    for (const auto& child : item.children)
        copy->children.push_back(Clone(*child, copy.get()));
    return copy;
}

} // namespace

SiteTree::Item* SiteTree::InsertItem(Item* parent, SiteInfo info, int image)
{
    auto item = std::make_unique<Item>();
    item->info = std::move(info);
    item->image = image;
    item->parent = parent;
    // The vector owns the item; the returned pointer stays valid when the vector grows, because
    // only the unique_ptr moves.
    return Siblings(parent).emplace_back(std::move(item)).get();
}

void SiteTree::DeleteItem(Item* item)
{
    auto& siblings = Siblings(item->parent);
    // Erasing the owning pointer destroys the item and its whole branch; any pointer into that
    // branch dangles afterwards.
    std::erase_if(siblings, [item](const std::unique_ptr<Item>& p) { return p.get() == item; });
}

std::vector<SiteTree::Item*> SiteTree::DepthFirst() const
{
    std::vector<Item*> out;
    Collect(top_, out);
    return out;
}

SiteTree::Item* SiteTree::FindItemByName(Item* start, std::u16string_view name)
{
    if (!start)
        return nullptr;
    if (start->info.Name == name)
        return start;
    for (const auto& child : start->children)
        if (Item* found = FindItemByName(child.get(), name))
            return found;
    return nullptr;
}

SiteTree::Item* SiteTree::FindNameAnywhere(std::u16string_view name) const
{
    for (Item* item : DepthFirst())
        if (SameNameIgnoringCase(item->info.Name, name))
            return item;
    return nullptr;
}

std::u16string SiteTree::UniqueName(std::u16string_view base) const
{
    if (!FindNameAnywhere(base))
        return std::u16string(base);
    // E.g. with "Site" and "Site1" both taken, in any letter case, the loop returns "Site2".
    for (unsigned n = 1;; ++n) {
        std::u16string candidate = std::u16string(base) + platform::utf8_to_utf16(std::to_string(n));
        if (!FindNameAnywhere(candidate))
            return candidate;
    }
}

SiteTree::Item* SiteTree::CopyBranch(const Item* item, Item* parent)
{
    // The whole branch is copied before it is attached: the copy may land below the item itself.
    std::unique_ptr<Item> copy = Clone(*item, parent);
    return Siblings(parent).emplace_back(std::move(copy)).get();
}

SiteTree::Item* SiteTree::MoveBranch(Item* dragged, Item* dropFolder)
{
    if (!dragged || dragged == FirstTopLevel())
        return nullptr;
    // Walking up from the drop folder meets dragged when the folder is dragged itself or lies
    // below it; attaching there would make the branch its own ancestor.
    for (Item* walk = dropFolder; walk; walk = walk->parent)
        if (walk == dragged)
            return nullptr;
    auto& from = Siblings(dragged->parent);
    auto it = std::find_if(from.begin(), from.end(), [dragged](const auto& p) { return p.get() == dragged; });
    // dragged must belong to this tree, or no entry is found. The item leaves its old siblings
    // before being appended, so a drop on its current parent only moves it last.
    std::unique_ptr<Item> owned = std::move(*it);
    from.erase(it);
    owned->parent = dropFolder;
    return Siblings(dropFolder).emplace_back(std::move(owned)).get();
}
