/*
 * Parses four-part version texts, compares them, and reads the FileVersion string an installed
 * program carries. installed_version_text gets the program's version record and picks a
 * translation entry through FindVersionTranslation in a fixed order of fallbacks. It then builds
 * the string's query name from that entry. UserDefaultLanguage supplies a language id from the
 * locale variables.
 */
#include "update/file_version.hpp"

#include "update/elf_version_record.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace update {

std::optional<four_part_version> parse_version(std::string_view text)
{
    auto separator = [](char c) { return c == ',' || c == '.' || c == ' '; };
    four_part_version v {};
    std::size_t pos = 0;
    for (int& part : v) {
        while (pos < text.size() && separator(text[pos])) ++pos;
        std::size_t end = pos;
        while (end < text.size() && !separator(text[end])) ++end;
        // With fewer than four tokens, the scan reaches an empty token here, so "1.0.2" fails at
        // the fourth part.
        if (end == pos) return std::nullopt;
        // A token that is not wholly a decimal number would make the comparison meaningless.
        const char* first = text.data() + pos;
        const char* last = text.data() + end;
        auto [ptr, ec] = std::from_chars(first, last, part);
        if (ec != std::errc() || ptr != last) return std::nullopt;
        pos = end;
    }
    return v;
}

bool VersionLess(const four_part_version& a, const four_part_version& b)
{
    for (std::size_t i = 0; i < 3; ++i)
        if (a[i] != b[i]) return a[i] < b[i];
    // The fourth part decides only when the first three are equal: 1,0,0,2 is less than 1,0,0,3.
    return a[3] < b[3];
}

bool FindVersionTranslation(std::span<const std::uint32_t> table, std::uint16_t language, std::uint32_t& result,
                            bool allow_primary)
{
    for (std::uint32_t entry : table)
        if ((entry & 0xFFFFu) == language) {
            result = entry;
            return true;
        }
    if (!allow_primary) return false;
    for (std::uint32_t entry : table)
        if ((entry & 0xFFu) == (language & 0xFFu)) {
            result = entry;
            return true;
        }
    return false;
}

std::uint16_t UserDefaultLanguage()
{
    const char* locale = nullptr;
    // The first variable that is set and non-empty wins, in the usual POSIX precedence order.
    for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
        const char* value = std::getenv(name);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    const std::string_view l = locale ? locale : "C";
    if (l.starts_with("ko")) return 0x0412;
    if (l.starts_with("en") || l == "C" || l.starts_with("C.") || l == "POSIX") return 0x0409;
    return 0;
}

std::optional<std::string> installed_version_text(const std::filesystem::path& file, std::uint16_t language)
{
    const auto record = read_version_record(file);
    const auto table = record ? record->translations() : std::nullopt;
    if (!table || table->empty()) return std::nullopt;

    std::uint32_t entry = 0;
    // The search order is: the exact language, then the same low byte, then language 0, then any
    // entry whose low byte is 9 (such as 0x0409). If none match, the first entry is used.
    if (!FindVersionTranslation(*table, language, entry, false) && !FindVersionTranslation(*table, language, entry, true)
        && !FindVersionTranslation(*table, 0, entry, true) && !FindVersionTranslation(*table, 9, entry, true))
        entry = table->front();

    char query[64];
    // Entry 0x00000409 gives \StringFileInfo\04090000\FileVersion, with the language from the low
    // half printed first and the code page second.
    std::snprintf(query, sizeof query, "\\StringFileInfo\\%04X%04X\\FileVersion", entry & 0xFFFFu, entry >> 16);
    const std::string* text = record->find(query);
    if (!text) return std::nullopt;
    return *text;
}

} // namespace update
