#pragma once
// The site tree without its widget: items in order under an invisible root, each owning its
// record and its image, with the searches, copies and moves the tree control offers.

#include "gui/sites/site_info.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class SiteTree {
public:
    enum Image { image_site = 0, image_folder = 1, image_top = 2 };

    struct Item {
        SiteInfo info;
        int image = image_site;
        Item* parent = nullptr; // null for a top-level item
        std::vector<std::unique_ptr<Item>> children;
    };

    SiteTree() = default;
    SiteTree(SiteTree&&) = default;
    SiteTree& operator=(SiteTree&&) = default;

    const std::vector<std::unique_ptr<Item>>& TopLevel() const { return top_; }
    Item* FirstTopLevel() const { return top_.empty() ? nullptr : top_.front().get(); }
    bool Empty() const { return top_.empty(); }

    // Appends an item last under parent (top level when null).
    Item* InsertItem(Item* parent, SiteInfo info, int image);
    // Deletes an item with everything below it.
    void DeleteItem(Item* item);

    // Every item, each before its children, children in order.
    std::vector<Item*> DepthFirst() const;

    // The first item at or below start whose Name is name (exact), depth-first; null start or no
    // match gives null.
    static Item* FindItemByName(Item* start, std::u16string_view name);
    // An item anywhere whose Name equals name, letter case aside (two such items would share one
    // section of the site list file).
    Item* FindNameAnywhere(std::u16string_view name) const;
    // base when no item carries it, else base followed by 1, 2, 3, ... ("%s%d"), the first free.
    std::u16string UniqueName(std::u16string_view base) const;

    // Copies an item and everything below it last under parent (top level when null); the
    // copies own copies of the records.
    Item* CopyBranch(const Item* item, Item* parent);
    // The end of a drag: moves the dragged branch last under the drop folder (top level when
    // null). Null, and nothing changes, when the first top-level item is dragged (its drag never
    // starts) or the folder is the dragged item or lies below it.
    Item* MoveBranch(Item* dragged, Item* dropFolder);

private:
    std::vector<std::unique_ptr<Item>>& Siblings(Item* parent) { return parent ? parent->children : top_; }

    std::vector<std::unique_ptr<Item>> top_;
};
