/*
 * Parses initialisation text line by line into sections kept in first-seen order, each holding its
 * key/value pairs in file order. Value and Files search these lists linearly, so the first
 * matching key wins. Files asks Value for keys "1", "2", and so on.
 */
#include "update/update_ini.hpp"

#include "update/text.hpp"

#include <algorithm>

namespace update {
namespace {

constexpr std::string_view files_section = "FILES";

} // namespace

update_ini::update_ini(std::string_view text)
{
    section* current = nullptr;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            const auto close = line.find(']');
            // With no ']', the rest of the line is the name. Otherwise close - 1 is the name's
            // length: for "[a]", close is 2 and the length is 1.
            const std::string_view name = trim(line.substr(1, close == std::string_view::npos ? close : close - 1));
            auto it = std::find_if(sections_.begin(), sections_.end(), [&](const section& s) { return same_text(s.name, name); });
            // current is reset on every header, after any emplace_back, so it never points into
            // storage a later insertion moved.
            current = it != sections_.end() ? &*it : &sections_.emplace_back(section { std::string(name), {} });
            continue;
        }
        const auto eq = line.find('=');
        // Key lines before the first section, and lines without '=', are dropped.
        if (!current || eq == std::string_view::npos) continue;
        current->entries.emplace_back(std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1))));
    }
}

std::string update_ini::Value(std::string_view section_name, std::string_view key, std::size_t max_chars) const
{
    for (const auto& s : sections_) {
        if (!same_text(s.name, section_name)) continue;
        for (const auto& [k, v] : s.entries)
            if (same_text(k, key)) return v.substr(0, max_chars);
        // Repeated sections are merged when read, so no later section can match this name; an
        // absent key gives an empty string.
        return {};
    }
    return {};
}

std::vector<std::string> update_ini::Files(std::size_t max_chars) const
{
    std::vector<std::string> names;
    for (unsigned i = 1;; ++i) {
        std::string name = Value(files_section, std::to_string(i), max_chars);
        // Both an absent key and a present but empty one, such as "9=", end the list.
        if (name.empty()) return names;
        names.push_back(std::move(name));
    }
}

} // namespace update
