/*
 * Reads and writes the INI text of the site list. Parse first checks the whole text (size, NUL
 * bytes, ANSI decoding) and then goes through it line by line, trimming each line: blank and ';'
 * lines are skipped, '[' lines open or rejoin a section, and every other line must be key=value
 * inside a section. Sections and keys keep file order, and lookups compare names without regard to
 * ASCII case with the first match winning, so a repeated key is kept but never read. AddSection
 * refuses section names that Parse would read back differently or merge, AddKey refuses values
 * with a line break or NUL, and Serialize writes each section header followed by its keys with
 * CRLF ends.
 */
#include "gui/sites/profile_file.hpp"

#include "platform/codepage.hpp"


namespace {

// There is no '\n' here: Parse splits at '\n' first, and Trim then removes the '\r' of a CRLF end.
constexpr std::string_view blanks = " \t\r\v\f";

std::string_view Trim(std::string_view s)
{
    auto first = s.find_first_not_of(blanks);
    // An empty or all-blank text gives an empty view.
    if (first == std::string_view::npos)
        return {};
    auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

std::string_view Unquote(std::string_view v)
{
    // Only one matching pair is taken off: "x" in double quotes gives x, while a lone quote or a
    // mismatched pair such as 'x" stays as it is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// ASCII letters only; every other byte compares as it is.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LineError(std::size_t line, std::string_view what)
{
    return "line " + std::to_string(line) + ": " + std::string(what);
}

// A name or value that the parser would hand back unchanged.
bool ReadsBackAs(std::string_view text)
{
    // A line break would split the line, and Parse refuses any text holding a NUL.
    if (text.find_first_of("\r\n") != std::string_view::npos || text.find('\0') != std::string_view::npos)
        return false;
    // Blanks at either end would be trimmed and a quoted text would lose its quotes: " a" reads
    // back as "a".
    return Trim(text) == text && Unquote(text) == text;
}

} // namespace

bool ProfileNamesEqual(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

const std::string* ProfileSection::Find(std::string_view key) const
{
    for (const auto& [k, v] : keys)
        if (ProfileNamesEqual(k, key))
            return &v;
    return nullptr;
}

std::string ProfileSection::GetString(std::string_view key, std::string_view fallback) const
{
    const std::string* v = Find(key);
    return std::string(v ? std::string_view(*v) : fallback);
}

int ProfileSection::GetInt(std::string_view key, int fallback) const
{
    const std::string* v = Find(key);
    if (!v)
        return fallback;
    std::string_view text = *v;
    bool negative = false;
    // At most one sign: "+7" gives 7, and "-" alone has no digits and gives the fallback.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    // "12ab" gives 12, while "ab" or an empty value gives the fallback.
    if (digits == 0)
        return fallback;
    // Too many digits wrap as the 32-bit profile functions do; no field here comes near.
    unsigned value = 0;
    for (std::size_t i = 0; i < digits; ++i)
        value = value * 10u + static_cast<unsigned>(text[i] - '0');
    // The negation happens in unsigned arithmetic: "-5" gives 0u - 5, which the cast to int turns
    // back into -5.
    return static_cast<int>(negative ? 0u - value : value);
}

ProfileFile ProfileFile::Parse(std::string_view text)
{
    // Checked before any other work, so an oversized input is refused as a whole.
    if (text.size() > max_size)
        throw ProfileError("the file is larger than " + std::to_string(max_size) + " bytes");
    if (text.find('\0') != std::string_view::npos)
        throw ProfileError("the file holds NUL bytes: it is no text file");
    // A UTF-8 byte order mark is dropped before the code page check.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    // The whole text must decode in the ANSI code page before any line is read; only the success
    // of the decoding counts, and the bytes themselves are kept.
    if (!platform::decode(text, platform::cp_acp))
        throw ProfileError("the file holds bytes that are not text in the ANSI code page");

    ProfileFile file;
    ProfileSection* current = nullptr;
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        // For a last line without '\n', end is npos: substr takes the rest of the text and all of
        // it is consumed.
        auto end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == ';')
            continue;
        if (line.front() == '[') {
            auto close = line.find(']');
            if (close == std::string_view::npos)
                throw ProfileError(LineError(line_no, "a section header without ']'"));
            // Anything after ']' on the line is ignored, and the name is trimmed, so "[ a ]" opens
            // section a.
            std::string_view name = Trim(line.substr(1, close - 1));
            current = nullptr;
            // A name seen before, in any case, rejoins the first section of that name: "[a]"
            // followed later by "[A]" puts both sets of keys under a.
            for (ProfileSection& s : file.sections_)
                if (ProfileNamesEqual(s.name, name))
                    current = &s;
            if (!current)
                current = &file.sections_.emplace_back(ProfileSection{std::string(name), {}});
            continue;
        }
        // The line is split at the first '=', so a value may hold '='; the key is trimmed, and the
        // value is trimmed and then unquoted.
        auto eq = line.find('=');
        if (eq == std::string_view::npos)
            throw ProfileError(LineError(line_no, "neither a section, a key nor a comment"));
        if (!current)
            throw ProfileError(LineError(line_no, "a key before the first section"));
        current->keys.emplace_back(std::string(Trim(line.substr(0, eq))),
                                   std::string(Unquote(Trim(line.substr(eq + 1)))));
    }
    return file;
}

const ProfileSection* ProfileFile::Find(std::string_view section) const
{
    for (const ProfileSection& s : sections_)
        if (ProfileNamesEqual(s.name, section))
            return &s;
    return nullptr;
}

ProfileSection& ProfileFile::AddSection(std::string_view name)
{
    // Empty, blank-edged or quoted names, '[' or ']' anywhere, or a leading ';' would not read
    // back as the same header.
    if (name.empty() || !ReadsBackAs(name) || name.find_first_of("[]") != std::string_view::npos
        || name.front() == ';')
        throw ProfileError("the name \"" + std::string(name) + "\" cannot be a section name");
    // Parse would merge two such sections, so a second section of the same name, in any case, is
    // refused.
    if (Find(name))
        throw ProfileError("two items are named \"" + std::string(name) + "\" (letter case aside)");
    return sections_.emplace_back(ProfileSection{std::string(name), {}});
}

void ProfileFile::AddKey(ProfileSection& section, std::string_view key, std::string_view value)
{
    // Surrounding blanks of a value may go; a line break would make a key of its own.
    if (value.find_first_of("\r\n") != std::string_view::npos || value.find('\0') != std::string_view::npos)
        throw ProfileError("the value \"" + std::string(value) + "\" of " + std::string(key) + " in ["
                           + section.name + "] holds a line break");
    // The key is not checked and goes into the line as given.
    section.keys.emplace_back(std::string(key), std::string(value));
}

std::string ProfileFile::Serialize() const
{
    std::string out;
    for (const ProfileSection& s : sections_) {
        // Names and values go out as stored, without quoting; Parse trims the '\r' of each CRLF.
        out += "[" + s.name + "]\r\n";
        for (const auto& [k, v] : s.keys)
            out += k + "=" + v + "\r\n";
    }
    return out;
}
