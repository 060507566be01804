#pragma once
// Four-part file versions, shared by the updater (which offers a file newer than the installed
// one) and the swapper (which never installs one older than the installed one): parsing the update
// list's VERSION texts, comparing, and reading the version an installed program carries
// (elf_version_record.hpp).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace update {

using four_part_version = std::array<int, 4>;

// Splits at ',', '.' and ' ' (runs count once, leading ones are skipped) and takes the first four
// tokens as decimal integers; nullopt when there are fewer than four tokens or one of the four is
// not a number that fits an int.
std::optional<four_part_version> parse_version(std::string_view text);

// Part by part from the first; at the first part that differs (or the fourth) a's part < b's.
bool VersionLess(const four_part_version& a, const four_part_version& b);

// A translation entry: language in the low 16 bits, code page in the high 16 bits. Finds the entry
// whose language equals `language`, else (with `allow_primary`) one whose low 8 bits equal the
// language's low 8 bits.
bool FindVersionTranslation(std::span<const std::uint32_t> table, std::uint16_t language, std::uint32_t& result,
                            bool allow_primary);

// The user's default language, as a Windows language id taken from the locale (LC_ALL,
// LC_MESSAGES, LANG): Korean 0x0412, English 0x0409, 0 for any other.
std::uint16_t UserDefaultLanguage();

// The "FileVersion" text of an installed program, picked through its translation table for
// `language`; nullopt when the file has no readable version record or no such string.
std::optional<std::string> installed_version_text(const std::filesystem::path& file, std::uint16_t language);

} // namespace update
