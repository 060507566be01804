#pragma once
// The text of "update.ini" as both the updater and the swapper read it.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace update {

inline constexpr std::size_t profile_value_chars = 63; // values are read into 64 characters

// Initialisation-file reading: sections and keys compare without regard to ASCII case, a repeated
// section continues the first and the first of duplicate keys wins, lines starting with ';' are
// comments, names and values are trimmed of blanks, tabs and CRs (a NUL stays, so a name carrying
// one is never taken for a shorter one).
class update_ini {
public:
    explicit update_ini(std::string_view text);
    // The value, cut to `max_chars`; empty when absent.
    std::string Value(std::string_view section, std::string_view key, std::size_t max_chars = profile_value_chars) const;
    // Keys "1", "2", ... of section "FILES" up to the first absent or empty one, each cut to `max_chars`.
    std::vector<std::string> Files(std::size_t max_chars = profile_value_chars) const;

private:
    struct section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    std::vector<section> sections_;
};

} // namespace update
