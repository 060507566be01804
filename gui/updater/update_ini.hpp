#pragma once
// The text of the update list "update.ini" as the updater reads it.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater {

inline constexpr std::size_t profile_value_chars = 63; // values are read into 64 characters

// Initialisation-file reading: sections and keys compare without regard to ASCII case, a repeated
// section continues the first and the first of duplicate keys wins (as the swapper reads the list), lines starting with ';' are comments, values are trimmed.
class update_ini {
public:
    explicit update_ini(std::string_view text);
    // The value, cut to `max_chars`; empty when absent.
    std::string Value(std::string_view section, std::string_view key, std::size_t max_chars = profile_value_chars) const;
    // Keys "1", "2", ... of section "FILES" up to the first absent or empty one.
    std::vector<std::string> Files() const;

private:
    struct section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    std::vector<section> sections_;
};

} // namespace updater
