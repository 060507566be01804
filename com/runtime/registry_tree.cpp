/*
 * Writes and deletes keys under the classes root through the platform registry wrapper, converting
 * UTF-8 text to UTF-16 before it is stored. To delete a tree, the key is first emptied depth-first
 * and is then removed by name through its parent key.
 */
#include "com/runtime/registry_tree.hpp"

#include "platform/codepage.hpp"
#include "platform/registry.hpp"

#include <string>

namespace com {
namespace {

using platform::registry_hive;
using platform::registry_key;

// Depth-first: each child's own subkeys are removed before the child itself. The walk stops at the
// first failure, so a partly removed tree can remain.
bool remove_below(const registry_key& key)
{
    for (const auto& name : key.subkey_names()) {
        auto child = key.open_subkey(name);
        if (!child || !remove_below(*child) || !key.remove_subkey(name)) return false;
    }
    return true;
}

} // namespace

bool write_class_key(std::string_view path, const char* default_text)
{
    auto key = registry_key::create(registry_hive::classes_root, path);
    if (!key) return false;
    return !default_text || key->set_string("", platform::utf8_to_utf16(default_text));
}

bool write_class_value(std::string_view path, std::string_view name, std::string_view text)
{
    auto key = registry_key::create(registry_hive::classes_root, path);
    return key && key->set_string(name, platform::utf8_to_utf16(text));
}

bool remove_class_tree(std::string_view path)
{
    auto key = registry_key::open(registry_hive::classes_root, path);
    if (!key) return true;
    if (!remove_below(*key)) return false;
    // For "A\\B\\C" the parent is "A\\B" and the removed name is "C"; a path with no backslash is
    // removed from the root, which is opened with an empty path.
    const auto cut = path.rfind('\\');
    const std::string_view parent_path = cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
    auto parent = registry_key::open(registry_hive::classes_root, parent_path);
    return parent && parent->remove_subkey(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

} // namespace com
