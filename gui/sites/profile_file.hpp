#pragma once
// The INI text of the site list file: sections of key=value lines, read with the lookup rules of
// the Windows profile functions (names without regard to ASCII case, first match wins, values
// trimmed and stripped of one pair of surrounding quotes) and written with CRLF line ends.

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class ProfileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ProfileSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;

    // The first value of the key, or nullptr.
    const std::string* Find(std::string_view key) const;
    std::string GetString(std::string_view key, std::string_view fallback = {}) const;
    // Leading decimal digits with an optional sign, junk after them ignored; the fallback for a
    // missing key or one that does not start with a number.
    int GetInt(std::string_view key, int fallback) const;
};

class ProfileFile {
public:
    // Largest text read; a site list is a few kilobytes.
    static constexpr std::size_t max_size = 16 * 1024 * 1024;

    // Throws ProfileError naming the line for text that is no INI file: NUL bytes, bytes that
    // are not valid in the ANSI code page, a key before the first section, a section header
    // without its ']', a line that is neither a section, a key, a comment nor blank.
    static ProfileFile Parse(std::string_view text);

    // Sections in file order; a name seen before (without regard to case) is merged into the
    // first section of that name, as lookups would find only that one.
    const std::vector<ProfileSection>& Sections() const { return sections_; }
    const ProfileSection* Find(std::string_view section) const;

    // Adds a section at the end. Throws ProfileError for a section already present (without
    // regard to case) or for names and values that would read back differently.
    ProfileSection& AddSection(std::string_view name);
    static void AddKey(ProfileSection& section, std::string_view key, std::string_view value);

    std::string Serialize() const;

private:
    std::vector<ProfileSection> sections_;
};

// ASCII-only case-insensitive equality, as the profile lookups compare names.
bool ProfileNamesEqual(std::string_view a, std::string_view b);
