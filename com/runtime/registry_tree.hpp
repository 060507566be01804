#pragma once
// Whole keys of HKEY_CLASSES_ROOT, as registration writes and removes them.

#include <string_view>

namespace com {

// Makes the key (and its parents) and sets its default value when text is given.
bool write_class_key(std::string_view path, const char* default_text = nullptr);
// Sets a named text value on the key, making it when missing.
bool write_class_value(std::string_view path, std::string_view name, std::string_view text);
// Removes the key with everything below it; true when it is gone (or was never there).
bool remove_class_tree(std::string_view path);

} // namespace com
